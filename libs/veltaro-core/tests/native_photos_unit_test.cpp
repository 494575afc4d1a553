// Photo and camera sessions driven through the scripted fake bridge, on a
// manual clock: every phase, the report rules, the reads and their checks,
// expiry, cancel and the page-facing texts.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltaro/core/native_photos.hpp"
#include "veltaro/core/system_sha256.hpp"
#include "veltaro/shell/state.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/uuid.hpp"
#include "veltaro/testing/bridge/clocks.hpp"
#include "veltaro/testing/bridge/photo_bridge.hpp"
#include "veltaro/testing/fake_window.hpp"

using namespace veltaro;
using namespace veltaro::core::native_photos;
using namespace std::chrono_literals;
using shell::Json;
using veltaro::testing::bridge::FakePhotoBridge;
using veltaro::testing::bridge::ManualClock;
using veltaro::testing::bridge::SettableHostClock;
using S = FakePhotoBridge::S;
using Code = PhotoErrorCode;

namespace {

using Body = rt::Task<void> (*)(shell::Invoke);
using SyncBody = void (*)(shell::Invoke);

// The six entry points of one family, photos or camera; capabilities answers synchronously, while
// the other five are coroutine tasks that the harness spawns and then waits on through a promise.
struct Commands {
  SyncBody capabilities;
  Body begin, activate, status, read, cancel;
};
// The photos family's entry points, listed in the same order as the camera table below, so a
// harness can pick either one by kind and call them in the same way.
const Commands kPhotosCommands{native_photos_capabilities, native_photos_begin,
                               native_photos_activate,     native_photos_status,
                               native_photos_read,         native_photos_cancel};
const Commands kCameraCommands{native_camera_capabilities, native_camera_begin,
                               native_camera_activate,     native_camera_status,
                               native_camera_read,         native_camera_cancel};

// Gives the operation id and generation of any bridge request, so one scripted outcome can answer
// whichever request arrives. A begin carries no key yet, so its proposed generation stands in; for
// every other request its own key is used.
KeyTexts key_of(const PhotoRequest& r) {
  return std::visit(
      [](const auto& v) -> KeyTexts {
        // Compile-time branch on the alternative held by the variant; the decayed type is compared
        // because the visitor gets a const reference.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, BeginRequest>) {
          return {v.operation_id, v.proposed_generation};
        } else {
          return v.key;
        }
      },
      r);
}

// Builds n bytes that open with the JPEG start marker FF D8 and close with the end marker FF D9,
// filled with 0x42 in between. n must be at least 4: below 2 the indices go out of range, and at 2
// or 3 the markers overlap.
std::vector<std::uint8_t> jpeg_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n, 0x42);
  b[0] = 0xFF;
  b[1] = 0xD8;
  b[n - 2] = 0xFF;
  b[n - 1] = 0xD9;
  return b;
}
// Builds n bytes that open with the eight-byte PNG signature, filled with 0x17 after it; n must be
// at least 8 for the copy to stay in range.
std::vector<std::uint8_t> png_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n, 0x17);
  const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(sig), std::end(sig), b.begin());
  return b;
}

// A file record as the bridge would report it, paired with the exact bytes a read should deliver
// for it.
struct Photo {
  PhotoFile file;
  std::vector<std::uint8_t> bytes;
};

// Makes a photo whose record matches its bytes: a fresh v4 ticket, the byte length and SHA-256 hex
// digest of the bytes, fixed 640 x 480 dimensions, and a MIME type and name extension that follow
// the png flag.
Photo photo(PhotoKind kind, std::uint64_t index, std::vector<std::uint8_t> bytes,
            bool png = false) {
  Photo p;
  p.file.ticket = support::new_v4().canonical();
  p.file.index = index;
  const std::string ext = png ? "png" : "jpg";
  // A camera file is always named camera-001, whatever index is passed; the rule tests below rely
  // on this when they give the camera index 0.
  if (kind == PhotoKind::Camera) {
    p.file.name = "camera-001." + ext;
  } else {
    char name[32];
    // Photo names count from 1 and are padded to three digits, so index 0 becomes photo-001 and
    // index 11 becomes photo-012; the file-check cases reject a name that breaks this.
    std::snprintf(name, sizeof name, "photo-%03llu.%s", static_cast<unsigned long long>(index + 1),
                  ext.c_str());
    p.file.name = name;
  }
  p.file.mime = png ? "image/png" : "image/jpeg";
  p.file.byte_length = bytes.size();
  p.file.width = 640;
  p.file.height = 480;
  p.file.sha256 = core::sha256_hex(bytes);
  p.bytes = std::move(bytes);
  return p;
}

// What a task changes after the command has answered: poll briefly.
bool eventually(const std::function<bool()>& done) {
  // Waits in real time, not on the manual clock: at most 20000 polls with a 1 ms sleep each, so at
  // least 20 s before it gives up and returns false.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// One broker with the fake bridge, a manual clock and a settable host clock.
struct Harness {
  // The family under test; it decides which command table, broker wrapper, page limit and error
  // texts the harness uses.
  PhotoKind kind;
  const Commands& commands;
  // Drives every wait of the broker and of the fake bridge, so tests move time by hand with
  // advance().
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The host clock that begin reads to compute the host deadline; tests can set it, clear it to
  // nullopt, or schedule a jump.
  std::shared_ptr<SettableHostClock> host = std::make_shared<SettableHostClock>();
  std::shared_ptr<FakePhotoBridge> bridge = std::make_shared<FakePhotoBridge>();
  std::shared_ptr<MediaBroker> broker;
  std::shared_ptr<shell::StateStore> state = std::make_shared<shell::StateStore>();

  // By default the broker is for photos and enabled; the kind also picks the command table.
  explicit Harness(PhotoKind k = PhotoKind::Photos, bool enabled = true)
      : kind(k), commands(k == PhotoKind::Camera ? kCameraCommands : kPhotosCommands) {
    // The broker waits on the manual clock, rechecking each mw::WAIT_RECHECK_TICK, so advancing
    // the clock is what releases its bounded waits.
    broker = test::make_media_broker(kind, bridge, host, {clock, mw::WAIT_RECHECK_TICK}, enabled);
    // The state store gets the wrapper that matches the kind, since each family's commands look up
    // their own broker there.
    if (kind == PhotoKind::Camera) {
      state->manage(std::make_shared<NativeCameraBroker>(NativeCameraBroker{broker}));
    } else {
      state->manage(std::make_shared<NativePhotosBroker>(NativePhotosBroker{broker}));
    }
    // Also puts the fake bridge's delays on the manual clock; without this, a scripted
    // never-answering call would not be released by advance().
    bridge->calls->set_sleeper(clock->sleeper());
  }

  // Builds one command invocation from a given window label. The resolver fulfils the shared
  // promise, so each invocation must answer exactly once; a second answer would make set_value
  // throw.
  shell::Invoke invoke(std::string command, Json args, std::string label,
                       std::shared_ptr<std::promise<shell::Answer>> answer) {
    shell::Invoke inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window = std::make_shared<veltaro::testing::FakeWindow>(std::move(label));
    inv.state = state;
    inv.resolver = std::make_shared<shell::Resolver>(
        [answer](shell::Answer a) { answer->set_value(std::move(a)); });
    return inv;
  }
  // Spawns the command task detached and returns the future of its answer right away, which lets a
  // test act while the command is still waiting on the bridge.
  std::future<shell::Answer> start(Body body, Json args, std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    auto f = answer->get_future();
    rt::spawn_detached(body(invoke("cmd", std::move(args), std::move(label), answer)));
    return f;
  }
  // A static member, so that futures from start() can be awaited after other calls have been made
  // in between.
  static shell::Answer get(std::future<shell::Answer>& f) {
    // Generous: only a lost answer reaches it, and the large-content cases
    // are slow on a loaded machine or under sanitizers.
    if (f.wait_for(300s) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
  // Runs a command to its answer: start() followed by get().
  shell::Answer call(Body body, Json args, std::string label = "main") {
    auto f = start(body, std::move(args), std::move(label));
    return get(f);
  }
  // Capabilities runs synchronously, so its answer is already in the promise when get() reads it;
  // it still goes through the same invocation and window label.
  shell::Answer capabilities(std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    auto f = answer->get_future();
    commands.capabilities(invoke("cmd", Json::object(), std::move(label), answer));
    return get(f);
  }

  // The exact page-facing error record the broker should give for this family and code; the two
  // families use different texts for the same code.
  Json error(Code code) const { return photo_error_record(kind, code); }

  // Script: the reservation echoes what begin proposed.
  void reserve() {
    // Scripts only the next bridge call, which must be a begin: std::get throws if any other
    // request arrives. The reservation echoes the proposed id, generation and deadline, with this
    // family's page limit.
    bridge->calls->then(S::compute([k = kind](PhotoRequest& r) -> PhotoOutcome {
      const auto& b = std::get<BeginRequest>(r);
      return PhotoReservation{b.operation_id, b.proposed_generation, b.host_deadline, max_pages(k)};
    }));
  }
  // Scripts the next bridge call to report the given phase and files under the key of whichever
  // request arrives: activate, status and read all take the same report.
  void report(PhotoPhase phase, std::vector<PhotoFile> files = {}) {
    bridge->calls->then(S::compute([phase, files](PhotoRequest& r) -> PhotoOutcome {
      auto key = key_of(r);
      return PhotoReport{key.operation_id, key.generation, files, phase};
    }));
  }
  // Scripts the next bridge call to return a read result for the photo. When no text is given, the
  // photo's own bytes are encoded; the tests pass their own text to send a corrupt one.
  void deliver(const Photo& p, std::string base64 = {}) {
    if (base64.empty()) base64 = support::base64_encode(p.bytes);
    bridge->calls->then(S::compute([file = p.file, base64](PhotoRequest& r) -> PhotoOutcome {
      auto key = key_of(r);
      return PhotoReadResult{key.operation_id, key.generation, file, base64};
    }));
  }

  // The ids of a live session as begin answered them, with the request bodies built from them:
  // ids() for activate, status and cancel, and read() for a read that also names a ticket.
  struct Begun {
    std::string id, generation;
    Json ids() const { return Json{{"operationId", id}, {"generation", generation}}; }
    Json read(const std::string& ticket) const {
      return Json{{"operationId", id}, {"generation", generation}, {"ticket", ticket}};
    }
  };
  // Runs a successful begin on a fresh operation id. The ids are taken from the answer, not from
  // the request, so they are in the form the broker keeps.
  Begun begin() {
    reserve();
    auto a = call(commands.begin, Json{{"operationId", support::new_v4().canonical()}});
    if (!a.ok) throw std::runtime_error("begin failed: " + a.value.dump());
    return {a.value["operationId"], a.value["generation"]};
  }
  Json status(const Begun& s) {
    // A fallback for every bridge call that is not scripted, so a status step that finds no report
    // fails as InvalidResponse and never hangs.
    bridge->calls->otherwise(S::error(PhotoError{Code::InvalidResponse, "unscripted"}));
    // A failed status is folded into a JSON object under the "error" key, so tests compare its
    // error record with error().
    auto a = call(commands.status, s.ids());
    return a.ok ? a.value : Json{{"error", a.value}};
  }
  // The phase of a session its step would find (no bridge step: the
  // session has ended, so status answers from the record alone).
  std::string ended_phase(const Begun& s) {
    // No scripting here: a status on an ended session must answer from the record alone, and any
    // bridge call it made would find no scripted answer.
    auto a = call(commands.status, s.ids());
    if (!a.ok) throw std::runtime_error("status failed: " + a.value.dump());
    return a.value["phase"];
  }
  // The number of native cancels the broker has sent to the bridge; the lifecycle tests check that
  // each session that ends early causes exactly one.
  std::size_t cancels_sent() const { return bridge->cancels->call_count(); }
  // The i-th native cancel in the order it was sent; at() throws if fewer were made.
  CancelRequest cancel(std::size_t i) const {
    return std::get<CancelRequest>(bridge->cancels->calls().at(i));
  }
};

// The expected "files" array: the file records in the order given, which is also the order status
// must keep.
Json files_json(const std::vector<PhotoFile>& files) {
  Json a = Json::array();
  for (const auto& f : files) a.push_back(photo_file_record(f));
  return a;
}

// ------------------------------------------------------------- the phases

TEST(PhotoSessions, PhotosRunFromBeginToConsumedThroughEveryPhase) {
  // A session taken from begin to consumed through every phase, checking each answer exactly.
  Harness h;
  // The host clock reads 5,000,000,000 ns, so the deadline below is 5e9 + 180e9 = 185,000,000,000
  // ns, sent as a decimal string.
  h.host->set(5'000'000'000ULL);
  const std::string id = support::new_v4().canonical();
  h.reserve();
  auto begun = h.call(h.commands.begin, Json{{"operationId", id}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  // The begin is the bridge's first call (index 0); the activate below is its second (index 1).
  const auto begin_request = std::get<BeginRequest>(h.bridge->calls->calls().at(0));
  EXPECT_EQ(begin_request.operation_id, id);
  EXPECT_EQ(begin_request.host_deadline, "185000000000");
  // The broker proposes a fresh version 4 generation, and the reservation script echoes it back.
  EXPECT_EQ(support::parse_uuid(begin_request.proposed_generation)->version(), 4);
  // The answer gives the photos page limit of 20 and a remaining time of 180 s, the same span as
  // in the deadline.
  EXPECT_EQ(begun.value, (Json{{"operationId", id},
                               {"generation", begin_request.proposed_generation},
                               {"maxPages", 20},
                               {"remainingMs", 180000}}));
  // The ids are built by hand because this begin was made without Harness::begin().
  Harness::Begun s{id, begin_request.proposed_generation};

  h.report(PhotoPhase::Picking);
  auto activated = h.call(h.commands.activate, s.ids());
  ASSERT_TRUE(activated.ok) << activated.value.dump();
  EXPECT_EQ(activated.value, (Json{{"operationId", s.id},
                                   {"generation", s.generation},
                                   {"phase", "picking"},
                                   {"files", Json::array()}}));
  // Activate sends the session's key with the generation that begin reserved.
  EXPECT_EQ(std::get<ActivateRequest>(h.bridge->calls->calls().at(1)).key.generation, s.generation);

  // The status helper gives each step a scripted report; the phase moves up from loading to
  // normalizing.
  h.report(PhotoPhase::Loading);
  EXPECT_EQ(h.status(s)["phase"], "loading");
  h.report(PhotoPhase::Normalizing);
  EXPECT_EQ(h.status(s)["phase"], "normalizing");

  // Two photos of different type and size; the second one's record must say PNG.
  auto first = photo(h.kind, 0, jpeg_bytes(3000));
  auto second = photo(h.kind, 1, png_bytes(1001), true);
  // At ready the two files are fixed as the session's list, in index order.
  h.report(PhotoPhase::Ready, {first.file, second.file});
  Json ready = h.status(s);
  EXPECT_EQ(ready["phase"], "ready");
  EXPECT_EQ(ready["files"], files_json({first.file, second.file}));

  // Files may be read in any order: the second is read first.
  h.deliver(second);
  auto read = h.call(h.commands.read, s.read(second.file.ticket));
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(read.value, (Json{{"operationId", s.id},
                              {"generation", s.generation},
                              {"file", photo_file_record(second.file)},
                              {"contentBase64", support::base64_encode(second.bytes)}}));
  // Once per ticket.
  EXPECT_EQ(h.call(h.commands.read, s.read(second.file.ticket)).value,
            h.error(Code::InvalidRequest));
  // While ready the bridge repeats the list that is left.
  h.report(PhotoPhase::Ready, {first.file});
  // After a read, status shows only the files that are still unread.
  EXPECT_EQ(h.status(s)["files"], files_json({first.file}));

  h.deliver(first);
  ASSERT_TRUE(h.call(h.commands.read, s.read(first.file.ticket)).ok);
  // Once every file is read, the session is consumed and status answers without any bridge step,
  // hence the plain call rather than the status helper.
  Json done = h.call(h.commands.status, s.ids()).value;
  EXPECT_EQ(done, (Json{{"operationId", s.id},
                        {"generation", s.generation},
                        {"phase", "consumed"},
                        {"files", Json::array()}}));
  // A session that ran to its end needs no native cancel.
  EXPECT_EQ(h.cancels_sent(), 0u);
}

TEST(PhotoSessions, TheCameraPassesItsOwnPhasesAndAnswersWithItsOwnTexts) {
  // The camera family keeps its own phases, a one-photo limit and its own page texts.
  Harness h(PhotoKind::Camera);
  auto s = h.begin();
  // The camera family offers a single page.
  EXPECT_EQ(h.capabilities().value["maxPages"], 1);
  h.report(PhotoPhase::Permission);
  ASSERT_EQ(h.call(h.commands.activate, s.ids()).value["phase"], "permission");
  // The camera phases in rising rank; each status step must give back the matching text from
  // phase_text.
  for (auto phase : {PhotoPhase::Preview, PhotoPhase::Capturing, PhotoPhase::Normalizing}) {
    h.report(phase);
    EXPECT_EQ(h.status(s)["phase"], phase_text(phase));
  }
  // A camera shot has index 0 and is named camera-001.
  auto shot = photo(h.kind, 0, png_bytes(64), true);
  h.report(PhotoPhase::Ready, {shot.file});
  EXPECT_EQ(h.status(s)["files"], files_json({shot.file}));
  h.deliver(shot);
  ASSERT_TRUE(h.call(h.commands.read, s.read(shot.file.ticket)).ok);
  EXPECT_EQ(h.ended_phase(s), "consumed");
  // The session is over: a read finds it dead, in the camera's words.
  auto again = h.call(h.commands.read, s.read(shot.file.ticket));
  // The expected record is the camera family's fixed expired text under the code "expired".
  EXPECT_EQ(again.value, (Json{{"code", "expired"}, {"message", "相机操作已过期，请重新拍摄"}}));
}

// ------------------------------------------------------- the report rules

struct ReportCase {
  // The name shown by SCOPED_TRACE when a case fails.
  const char* what;
  // The family the case's harness runs.
  PhotoKind kind;
  std::vector<PhotoPhase> before;  // accepted reports first
  // The report that must break a rule.
  PhotoPhase reported;
  int files = 0;  // photos of 100 bytes, indices in order
  // An optional change to the generated files just before they are reported.
  std::function<void(std::vector<PhotoFile>&)> spoil = {};
};

// Each case first has its accepted reports go through, then sends one report that breaks a rule.
// The step that carries it must answer InvalidResponse, the session must end as failed, and
// exactly one native cancel must go out.
TEST(PhotoSessions, ReportsThatBreakARuleEndTheSessionAsFailed) {
  using P = PhotoPhase;
  // Short names that keep the table rows on one line.
  const PhotoKind kP = PhotoKind::Photos, kC = PhotoKind::Camera;
  // The cases cover phase rank and family, the rule that files come only with ready, page limits,
  // duplicate tickets, names that do not fit index or type, indices out of order and the batch
  // byte budget.
  const ReportCase cases[] = {
      {"rank goes down", kP, {P::Loading}, P::Picking},
      {"a camera phase from photos", kP, {P::Picking}, P::Permission},
      {"capturing from photos", kP, {}, P::Capturing},
      {"picking from the camera", kC, {}, P::Picking},
      {"back to reserved", kP, {P::Picking}, P::Reserved},
      {"consumed before anything was read", kP, {}, P::Consumed},
      {"files outside ready", kP, {}, P::Loading, 1},
      {"ready without files", kP, {}, P::Ready, 0},
      {"21 photos", kP, {}, P::Ready, 21},
      {"two photos from the camera", kC, {}, P::Ready, 2},
      {"one ticket twice", kP, {}, P::Ready, 2, [](auto& f) { f[1].ticket = f[0].ticket; }},
      {"an unpadded name", kP, {}, P::Ready, 1, [](auto& f) { f[0].name = "photo-1.jpg"; }},
      {"a name of the other type",
       kP,
       {},
       P::Ready,
       1,
       [](auto& f) { f[0].name = "photo-001.png"; }},
      {"an index out of its place", kP, {}, P::Ready, 2, [](auto& f) { std::swap(f[0], f[1]); }},
      {"nine photos over the batch budget",
       kP,
       {},
       P::Ready,
       9,
       [](auto& f) {
         // Nine files at kMaxOutputBytes each go over the session's total byte budget, even though
         // each one passes the per-file limit.
         for (auto& x : f) x.byte_length = kMaxOutputBytes;
       }},
  };
  // A fresh harness for each case, so no case's scripts or ended session affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.kind);
    auto s = h.begin();
    bool activated = false;
    for (auto phase : c.before) {
      h.report(phase);
      // The first step of a session is activate and the later ones are status; the broken report
      // goes through whichever comes next in that order.
      auto a = h.call(activated ? h.commands.status : h.commands.activate, s.ids());
      ASSERT_TRUE(a.ok) << a.value.dump();
      activated = true;
    }
    std::vector<PhotoFile> files;
    for (int i = 0; i < c.files; ++i) {
      // Camera files all take index 0 here, which is the only valid camera index, so "two photos
      // from the camera" fails on the count alone.
      files.push_back(photo(c.kind, static_cast<std::uint64_t>(c.kind == PhotoKind::Camera ? 0 : i),
                            jpeg_bytes(100))
                          .file);
    }
    // spoil runs after the files are built, so the damaged records still carry valid digests and
    // sizes.
    if (c.spoil) c.spoil(files);
    h.report(c.reported, files);
    auto a = h.call(activated ? h.commands.status : h.commands.activate, s.ids());
    EXPECT_EQ(a.value, h.error(Code::InvalidResponse));
    EXPECT_EQ(h.ended_phase(s), "failed");
    // Exactly one native cancel: the failed session is cancelled once and not again.
    EXPECT_EQ(h.cancels_sent(), 1u);
  }
}

TEST(PhotoSessions, EqualRanksPassAndTheFixedListMustBeRepeatedExactly) {
  // A ready report may repeat ready, but the list fixed at the first ready must come back the
  // same, in the same order.
  Harness h;
  auto s = h.begin();
  auto a = photo(h.kind, 0, jpeg_bytes(100));
  auto b = photo(h.kind, 1, jpeg_bytes(200));
  h.report(PhotoPhase::Ready, {a.file, b.file});
  ASSERT_TRUE(h.call(h.commands.activate, s.ids()).ok);
  // The same rank a second time is accepted.
  h.report(PhotoPhase::Ready, {a.file, b.file});
  EXPECT_EQ(h.status(s)["phase"], "ready");
  // Same files, other order: not the fixed list.
  h.report(PhotoPhase::Ready, {b.file, a.file});
  EXPECT_EQ(h.status(s)["error"], h.error(Code::InvalidResponse));
  // The out-of-order list ended the session as failed.
  EXPECT_EQ(h.ended_phase(s), "failed");
}

TEST(PhotoSessions, FileChecksAtTheirEdges) {
  // Each case changes one field of a valid photo record and checks validate_photo_file against
  // that family's rules.
  const auto base = photo(PhotoKind::Photos, 0, jpeg_bytes(100)).file;
  struct Case {
    const char* what;
    PhotoKind kind;
    std::function<void(PhotoFile&)> change;
    bool passes;
  };
  // Width times height: 8192 x 1953 = 15,998,976 passes while 8192 x 1954 = 16,007,168 fails, so
  // the pixel bound lies between the two. A width of 8193 fails even with height 1, and the byte
  // limit is exactly 12 MiB = 12,582,912.
  const Case cases[] = {
      {"as made", PhotoKind::Photos, [](PhotoFile&) {}, true},
      {"8192 x 1953", PhotoKind::Photos, [](PhotoFile& f) { f.width = 8192, f.height = 1953; },
       true},
      {"8192 x 1954", PhotoKind::Photos, [](PhotoFile& f) { f.width = 8192, f.height = 1954; },
       false},
      {"8193 x 1", PhotoKind::Photos, [](PhotoFile& f) { f.width = 8193, f.height = 1; }, false},
      {"zero height", PhotoKind::Photos, [](PhotoFile& f) { f.height = 0; }, false},
      {"12 MiB", PhotoKind::Photos, [](PhotoFile& f) { f.byte_length = 12582912; }, true},
      {"12 MiB and a byte", PhotoKind::Photos, [](PhotoFile& f) { f.byte_length = 12582913; },
       false},
      {"empty", PhotoKind::Photos, [](PhotoFile& f) { f.byte_length = 0; }, false},
      {"index 11 as PNG", PhotoKind::Photos,
       [](PhotoFile& f) { f.index = 11, f.mime = "image/png", f.name = "photo-012.png"; }, true},
      {"index 20", PhotoKind::Photos, [](PhotoFile& f) { f.index = 20, f.name = "photo-021.jpg"; },
       false},
      {"a GIF", PhotoKind::Photos,
       [](PhotoFile& f) { f.mime = "image/gif", f.name = "photo-001.gif"; }, false},
      {"upper-case digest", PhotoKind::Photos, [](PhotoFile& f) { f.sha256[0] = 'A'; }, false},
      {"short digest", PhotoKind::Photos, [](PhotoFile& f) { f.sha256.pop_back(); }, false},
      {"braced ticket", PhotoKind::Photos, [](PhotoFile& f) { f.ticket = "{" + f.ticket + "}"; },
       false},
      {"camera name", PhotoKind::Camera, [](PhotoFile& f) { f.name = "camera-001.jpg"; }, true},
      {"camera index 1", PhotoKind::Camera,
       [](PhotoFile& f) { f.index = 1, f.name = "camera-001.jpg"; }, false},
  };
  // Each case starts from a fresh copy of the base record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhotoFile f = base;
    c.change(f);
    // A record passes exactly when validate_photo_file gives back a value.
    EXPECT_EQ(validate_photo_file(f, c.kind).has_value(), c.passes);
  }
  // An upper-case ticket is accepted and kept in canonical form.
  PhotoFile upper = base;
  // Upper-cases every hex letter of the ticket; the digits and hyphens are left as they are.
  for (auto& ch : upper.ticket) ch = static_cast<char>(std::toupper(ch));
  // The value given back holds the ticket in lower-case canonical form, which equals the generated
  // ticket.
  EXPECT_EQ(validate_photo_file(upper, PhotoKind::Photos)->ticket, base.ticket);
}

// ------------------------------------------------------------------ reads

TEST(PhotoSessions, AReadOfTheLargestPhotoPassesAtTheBase64Limit) {
  // The largest allowed file, kMaxOutputBytes, must come through a read whole.
  Harness h;
  auto s = h.begin();
  auto big = photo(h.kind, 0, jpeg_bytes(kMaxOutputBytes));
  h.report(PhotoPhase::Ready, {big.file});
  ASSERT_TRUE(h.call(h.commands.activate, s.ids()).ok);
  h.deliver(big);
  auto read = h.call(h.commands.read, s.read(big.file.ticket));
  ASSERT_TRUE(read.ok) << read.value.dump();
  // Base64 of kMaxOutputBytes bytes is exactly kMaxReadBase64Chars long, so the text limit is
  // checked here at its exact edge.
  EXPECT_EQ(read.value["contentBase64"].get<std::string>().size(), kMaxReadBase64Chars);
}

// Each case reports a valid file at ready, then has the read send something that does not match
// it. The read must answer ResultLost, the session must end as failed, and one native cancel must
// go out.
TEST(PhotoSessions, AReadThatCannotBeTrustedIsLostAndEndsTheSession) {
  // What the bridge reports at ready, and what its read then sends.
  struct Sent {
    Photo reported;
    PhotoFile file;
    std::string text;
  };
  // By default the read sends back exactly the record and bytes that were reported.
  auto as_is = [](Photo p) { return Sent{p, p.file, support::base64_encode(p.bytes)}; };
  struct Case {
    const char* what;
    std::function<Sent()> make;
  };
  const Case cases[] = {
      {"a digest that does not match",
       [&] {
         auto s = as_is(photo(PhotoKind::Photos, 0, png_bytes(301), true));
         auto other = s.reported.bytes;
         // Flips one bit in the content, so the base64 is well formed but the SHA-256 no longer
         // matches the reported digest.
         other[20] ^= 1;
         s.text = support::base64_encode(other);
         return s;
       }},
      {"missing padding",
       [&] {
         auto s = as_is(photo(PhotoKind::Photos, 0, png_bytes(301), true));
         // Removes the final '=' so the text is no longer a whole number of four-symbol groups.
         s.text.pop_back();
         return s;
       }},
      {"stray bits in the last symbol",
       [&] {
         auto s = as_is(photo(PhotoKind::Photos, 0, png_bytes(301), true));
         // 301 = 3 x 100 + 1, so the last group encodes one byte as two symbols and "=="; the
         // symbol at size - 3 is the second of those, and 'R' (value 17) sets one of its four
         // spare bits.
         s.text[s.text.size() - 3] =
             'R';  // 301 bytes end "xx==": the second x carries 4 spare bits
         return s;
       }},
      {"one byte short",
       [&] {
         auto s = as_is(photo(PhotoKind::Photos, 0, png_bytes(301), true));
         // Dropping the last byte leaves a digest and length that no longer match the record.
         auto shorter = s.reported.bytes;
         shorter.pop_back();
         s.text = support::base64_encode(shorter);
         return s;
       }},
      {"a PNG without its signature",
       [&] {
         auto bytes = png_bytes(301);
         // The PNG signature is broken in the bytes themselves, so the reported digest still
         // matches them and only the content check can reject the file.
         bytes[1] = 'Q';
         return as_is(photo(PhotoKind::Photos, 0, bytes, true));
       }},
      {"a JPEG without its end marker",
       [&] {
         auto bytes = jpeg_bytes(90);
         // The JPEG end marker is cleared in the bytes before the digest is taken, so only the
         // content check can fail.
         bytes.back() = 0;
         return as_is(photo(PhotoKind::Photos, 0, bytes));
       }},
      {"another file than the one reported",
       [&] {
         auto s = as_is(photo(PhotoKind::Photos, 0, png_bytes(301), true));
         // The read's record differs from the reported one only in its width.
         s.file.width += 1;
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto s = h.begin();
    Sent sent = c.make();
    h.report(PhotoPhase::Ready, {sent.reported.file});
    ASSERT_TRUE(h.call(h.commands.activate, s.ids()).ok);
    // Captures sent by reference; this is sound because the read below answers before the
    // iteration ends.
    h.bridge->calls->then(S::compute([&](PhotoRequest& r) -> PhotoOutcome {
      auto key = key_of(r);
      return PhotoReadResult{key.operation_id, key.generation, sent.file, sent.text};
    }));
    EXPECT_EQ(h.call(h.commands.read, s.read(sent.reported.file.ticket)).value,
              h.error(Code::ResultLost));
    EXPECT_EQ(h.ended_phase(s), "failed");
    EXPECT_EQ(h.cancels_sent(), 1u);
  }
}

// A read that waits on the bridge fails at 10 s on the manual clock, and the session ends.
TEST(PhotoSessions, AReadThatTimesOutAfterTenSecondsIsLost) {
  Harness h;
  auto s = h.begin();
  auto p = photo(h.kind, 0, jpeg_bytes(100));
  h.report(PhotoPhase::Ready, {p.file});
  ASSERT_TRUE(h.call(h.commands.activate, s.ids()).ok);
  // The read's bridge call never answers by itself, so only the clock's bound can end the wait.
  h.bridge->calls->then(S::never());
  auto read = h.start(h.commands.read, s.read(p.file.ticket));
  // Three bridge calls: begin, activate and now the read, which shows the read's wait has started.
  ASSERT_TRUE(h.bridge->calls->wait_calls(3));
  h.clock->advance(9999ms);
  // At 9999 ms the read must not have answered yet; 30 ms of real time gives the task a chance to
  // answer early if it were going to.
  EXPECT_EQ(read.wait_for(30ms), std::future_status::timeout);
  h.clock->advance(1ms);
  // The final millisecond reaches the 10 s bound and the read is lost.
  EXPECT_EQ(Harness::get(read).value, h.error(Code::ResultLost));
  Json st = h.call(h.commands.status, s.ids()).value;
  EXPECT_EQ(st["phase"], "failed");
  // The failed session lists no files.
  EXPECT_EQ(st["files"], Json::array());
}

// Refused reads answer InvalidRequest and do not end the session: afterwards a valid read still
// works.
TEST(PhotoSessions, ReadsBeforeReadyOrOfUnknownTicketsAreRefusedAndTheSessionLivesOn) {
  Harness h;
  auto s = h.begin();
  auto p = photo(h.kind, 0, jpeg_bytes(100));
  // Before ready there is no list, so even a well-formed ticket is refused.
  EXPECT_EQ(h.call(h.commands.read, s.read(p.file.ticket)).value, h.error(Code::InvalidRequest));
  h.report(PhotoPhase::Ready, {p.file});
  ASSERT_TRUE(h.call(h.commands.activate, s.ids()).ok);
  // A well-formed ticket that is not in the list.
  EXPECT_EQ(h.call(h.commands.read, s.read(support::new_v4().canonical())).value,
            h.error(Code::InvalidRequest));
  // A ticket that is not a UUID at all.
  EXPECT_EQ(h.call(h.commands.read, s.read("not-a-ticket")).value, h.error(Code::InvalidRequest));
  h.deliver(p);
  EXPECT_TRUE(h.call(h.commands.read, s.read(p.file.ticket)).ok);
}

// ------------------------------------------------- begin, expiry, cancel

TEST(PhotoSessions, ABeginWhileLiveIsBusyAndAtTheDeadlineTheSessionExpiresAndIsReplaced) {
  // A second begin while a session is live is refused as busy. At 180 s the live session expires
  // with a native cancel, and a later begin replaces it.
  Harness h;
  auto s = h.begin();
  // The refused begin leaves the live session in place.
  EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}}).value,
            h.error(Code::Busy));
  // The live session is untouched: it still activates.
  h.report(PhotoPhase::Picking);
  ASSERT_EQ(h.call(h.commands.activate, s.ids()).value["phase"], "picking");
  // Neither the refused begin nor the activate sent a native cancel.
  EXPECT_EQ(h.cancels_sent(), 0u);

  // Reaching the 180 s deadline expires the session; the native cancel is sent from the broker's
  // own task, so the test waits for it.
  h.clock->advance(180s);
  ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
  auto cancel = h.cancel(0);
  // The cancel names the session's own operation id and generation.
  EXPECT_EQ(cancel.key.operation_id, s.id);
  EXPECT_EQ(cancel.key.generation, s.generation);
  EXPECT_EQ(h.ended_phase(s), "expired");
  // A begin now replaces it.
  auto next = h.begin();
  EXPECT_NE(next.id, s.id);
  // Once replaced, the old ids name nothing and status refuses them.
  EXPECT_EQ(h.call(h.commands.status, s.ids()).value, h.error(Code::InvalidRequest));
  // Still one native cancel: the replacement did not cancel the expired session a second time.
  EXPECT_EQ(h.cancels_sent(), 1u);
}

TEST(PhotoSessions, CancelAnswersTrueOnceAndNamesTheIdsSent) {
  // Cancel accepts ids in any letter case and answers with them in canonical form; only the first
  // cancel of a session answers true.
  Harness h;
  auto s = h.begin();
  std::string upper = s.id;
  // Upper-case hex letters are still a valid UUID.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto first =
      h.call(h.commands.cancel, Json{{"operationId", upper}, {"generation", s.generation}});
  EXPECT_EQ(first.value,
            (Json{{"operationId", s.id}, {"generation", s.generation}, {"cancelled", true}}));
  // A repeat cancel answers false and sends no second native cancel.
  EXPECT_EQ(h.call(h.commands.cancel, s.ids()).value["cancelled"], false);
  EXPECT_EQ(h.ended_phase(s), "cancelled");
  EXPECT_EQ(h.cancels_sent(), 1u);
  // Ids that name nothing, and ids that are not ids.
  auto none = h.call(h.commands.cancel, Json{{"operationId", support::new_v4().canonical()},
                                             {"generation", support::new_v4().canonical()}});
  // Unknown but well-formed ids answer false rather than an error.
  EXPECT_EQ(none.value["cancelled"], false);
  // A braced id is not accepted as an id, so it is refused as InvalidRequest.
  EXPECT_EQ(h.call(h.commands.cancel,
                   Json{{"operationId", "{" + s.id + "}"}, {"generation", s.generation}})
                .value,
            h.error(Code::InvalidRequest));
}

TEST(PhotoSessions, OfTwoConcurrentCancelsOnlyTheOneThatEndedTheSessionSaysSo) {
  // Repeated rounds give the race between the two cancel tasks more chances to show.
  for (int round = 0; round < 20; ++round) {
    Harness h;
    auto s = h.begin();
    auto a = h.start(h.commands.cancel, s.ids());
    auto b = h.start(h.commands.cancel, s.ids());
    const bool ca = Harness::get(a).value["cancelled"];
    const bool cb = Harness::get(b).value["cancelled"];
    // Exactly one of the two answers true.
    EXPECT_NE(ca, cb);
    EXPECT_EQ(h.cancels_sent(), 1u);
  }
}

// A cancel racing a report that ends the session: whichever ends it, the
// cancel says "cancelled" exactly when it was the one.
TEST(PhotoSessions, ACancelRacingAnEndingReportClaimsOnlyAnEndingItMade) {
  // Three hundred rounds, since the order of the report and the cancel changes from run to run.
  for (int round = 0; round < 300; ++round) {
    Harness h;
    auto s = h.begin();
    // Holds activate's bridge call until the test completes it by hand.
    auto held = h.bridge->calls->then_hold();
    auto activate = h.start(h.commands.activate, s.ids());
    ASSERT_TRUE(held->wait_called());
    // The Failed report ends the session while the cancel below is on its way.
    held->complete(PhotoReport{s.id, s.generation, {}, PhotoPhase::Failed});
    auto cancel = h.start(h.commands.cancel, s.ids());
    const bool cancelled = Harness::get(cancel).value["cancelled"];
    (void)Harness::get(activate);
    const std::string phase = h.ended_phase(s);
    // cancelled must be true exactly when the session ended as cancelled, in either order.
    ASSERT_EQ(cancelled, phase == "cancelled") << "round " << round << ": " << phase;
  }
}

TEST(PhotoSessions, ACancelDuringAStepStopsItsWaitAsCancelled) {
  // A cancel made while activate waits on the bridge wins at once, and a report that arrives later
  // is ignored.
  Harness h;
  auto s = h.begin();
  auto held = h.bridge->calls->then_hold();
  auto activate = h.start(h.commands.activate, s.ids());
  ASSERT_TRUE(held->wait_called());
  EXPECT_EQ(h.call(h.commands.cancel, s.ids()).value["cancelled"], true);
  // The waiting activate is released with Cancelled.
  EXPECT_EQ(Harness::get(activate).value, h.error(Code::Cancelled));
  // The late report changes nothing.
  held->complete(PhotoReport{s.id, s.generation, {}, PhotoPhase::Picking});
  // Waits until the fake bridge has handed the late report back, so the phase check below happens
  // after it.
  ASSERT_TRUE(held->wait_answered());
  EXPECT_EQ(h.ended_phase(s), "cancelled");
}

TEST(PhotoSessions, AReservationThatComesAfterBeginGaveUpStillGetsItsNativeCancel) {
  // A begin gives up at the step bound; the reservation that arrives later must still be cancelled
  // natively with the generation it carries.
  Harness h;
  auto held = h.bridge->calls->then_hold();
  const std::string id = support::new_v4().canonical();
  auto begin = h.start(h.commands.begin, Json{{"operationId", id}});
  ASSERT_TRUE(held->wait_called());
  // PHOTO_STEP_BOUND on the manual clock ends the begin's wait.
  h.clock->advance(PHOTO_STEP_BOUND);
  EXPECT_EQ(Harness::get(begin).value, h.error(Code::Expired));
  // The bridge picks its own generation, not the one proposed; the native cancel must name this
  // one.
  const std::string generation = support::new_v4().canonical();
  held->complete(
      PhotoReservation{id, generation, std::get<BeginRequest>(held->call()).host_deadline, 20});
  ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
  auto cancel = h.cancel(0);
  EXPECT_EQ(cancel.key.operation_id, id);
  EXPECT_EQ(cancel.key.generation, generation);
}

// A bridge call that never answers is bounded: the step and the native
// cancel are released at their bounds, so the family stays usable.
TEST(PhotoSessions, ABridgeThatNeverAnswersHoldsTheFamilyOnlyUntilItsBound) {
  // Both families: a stuck step and a stuck native cancel each hold the broker only until their
  // bound.
  for (auto kind : {PhotoKind::Photos, PhotoKind::Camera}) {
    Harness h(kind);
    auto s = h.begin();
    h.bridge->calls->then(S::never());
    auto activate = h.start(h.commands.activate, s.ids());
    // Two bridge calls: begin and the stuck activate.
    ASSERT_TRUE(h.bridge->calls->wait_calls(2));
    h.clock->advance(PHOTO_STEP_BOUND);
    EXPECT_EQ(Harness::get(activate).value, h.error(Code::Expired));
    // The Step in-flight flag clears once the step has given up, which frees the family for the
    // next step.
    ASSERT_TRUE(
        eventually([&] { return !mw::is_in_flight(*h.broker->busy, mw::InFlightFlag::Step); }));
    // The failed session's native cancel goes out from a task of its own:
    // it is made, and answered, before the bridge is told to hold cancels.
    ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
    ASSERT_TRUE(
        eventually([&] { return !mw::is_in_flight(*h.broker->busy, mw::InFlightFlag::Cancel); }));

    // The next session begins; its native cancel never answers either.
    h.bridge->cancels->then(S::never());
    auto next = h.begin();
    ASSERT_TRUE(h.call(h.commands.cancel, next.ids()).ok);
    // Two cancels so far: the failed session's, then this one's.
    ASSERT_TRUE(h.bridge->cancels->wait_calls(2));  // the failed session's, then this one's
    h.clock->advance(NATIVE_CANCEL_BOUND);
    // Advancing NATIVE_CANCEL_BOUND must clear the Cancel flag even though the bridge never
    // answered.
    ASSERT_TRUE(
        eventually([&] { return !mw::is_in_flight(*h.broker->busy, mw::InFlightFlag::Cancel); }));
    // A later session still gets its own native cancel.
    auto third = h.begin();
    ASSERT_TRUE(h.call(h.commands.cancel, third.ids()).ok);
    ASSERT_TRUE(h.bridge->cancels->wait_calls(3));
    // The third native cancel belongs to the third session.
    EXPECT_EQ(h.cancel(2).key.operation_id, third.id);
  }
}

TEST(PhotoSessions, AReservationTheBeginCannotUseAnyMoreStillGetsItsNativeCancel) {
  // The host clock crosses the session's host deadline after the n-th
  // reading that follows the bridge's answer: somewhere between the checks
  // the begin runs on the way back.
  for (std::uint64_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    Harness h;
    const std::string id = support::new_v4().canonical();
    const std::string generation = support::new_v4().canonical();
    // Captures h by reference and n by value; the script sets the host clock from inside the
    // bridge's answer, so the jump is counted from that point.
    h.bridge->calls->then(S::compute([&, n](PhotoRequest& r) -> PhotoOutcome {
      const auto& b = std::get<BeginRequest>(r);
      h.host->set_after(n, std::stoull(b.host_deadline));
      return PhotoReservation{b.operation_id, generation, b.host_deadline, 20};
    }));
    auto a = h.call(h.commands.begin, Json{{"operationId", id}});
    if (a.ok) {
      // A begin that succeeded means every check read the clock before the jump; that must not
      // happen for n of 0, 1 or 2.
      EXPECT_GT(n, 2u) << "the clock never crossed during the begin";
      // Since larger n only moves the jump later, the later rounds would succeed too, so the loop
      // stops here.
      break;  // it crossed after every check: the session is the page's now
    }
    ASSERT_TRUE(h.bridge->cancels->wait_calls(1));
    // The cancel names the requested id and the bridge's own generation.
    EXPECT_EQ(h.cancel(0).key.operation_id, id);
    EXPECT_EQ(h.cancel(0).key.generation, generation);
  }
}

TEST(PhotoSessions, BeginRulesForIdsGenerationsAndTheHostClock) {
  {
    Harness h;
    // The reservation gives back a fixed generation other than the proposed one, and begin accepts
    // it.
    h.bridge->calls->then(S::compute([](PhotoRequest& r) -> PhotoOutcome {
      const auto& b = std::get<BeginRequest>(r);
      return PhotoReservation{b.operation_id, "0f0e0d0c-0b0a-1908-8706-050403020100",
                              b.host_deadline, 20};
    }));
    const std::string id = support::new_v4().canonical();
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The id is sent in upper case and answered in canonical lower case.
    auto a = h.call(h.commands.begin, Json{{"operationId", upper}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["operationId"], id);
    EXPECT_EQ(a.value["generation"], "0f0e0d0c-0b0a-1908-8706-050403020100");
  }
  // A braced id, an id without hyphens, and the nil UUID are each refused before any bridge call.
  for (std::string bad :
       {"{3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b}", "3f2b8c1e4a5d4e6f9a0b1c2d3e4f5a6b",
        "00000000-0000-0000-0000-000000000000"}) {
    Harness h;
    EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", bad}}).value,
              h.error(Code::InvalidRequest))
        << bad;
    // The bridge was never called.
    EXPECT_EQ(h.bridge->calls->call_count(), 0u);
  }
  // The latest host time whose deadline does not overflow: last + 180e9 is exactly the uint64
  // maximum, 18446744073709551615.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 180'000'000'000ULL;
  {
    Harness h;
    h.host->set(last);
    h.reserve();
    auto a = h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(std::get<BeginRequest>(h.bridge->calls->calls().at(0)).host_deadline,
              "18446744073709551615");
    // remainingMs stays 180000 at the very edge.
    EXPECT_EQ(a.value["remainingMs"], 180000);
  }
  {
    Harness h;
    // One nanosecond later the deadline would overflow, so the begin is refused as InvalidRequest.
    h.host->set(last + 1);
    EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}}).value,
              h.error(Code::InvalidRequest));
    // Without a host clock reading, begin answers DrainerStopped.
    h.host->set(std::nullopt);
    EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}}).value,
              h.error(Code::DrainerStopped));
  }
}

TEST(PhotoSessions, AReservationThatDoesNotMatchFailsTheBegin) {
  // A reservation that differs from the begin in any one field fails the begin as InvalidResponse.
  struct Case {
    const char* what;
    std::function<void(PhotoReservation&)> spoil;
  };
  // Another operation id, a changed deadline, the camera's page count in a photos session, or the
  // nil generation.
  const Case cases[] = {
      {"another operation", [](auto& r) { r.operation_id = support::new_v4().canonical(); }},
      {"another deadline", [](auto& r) { r.host_deadline += "0"; }},
      {"camera pages", [](auto& r) { r.max_pages = 1; }},
      {"a nil generation", [](auto& r) { r.generation = "00000000-0000-0000-0000-000000000000"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // Captures c by reference; the call below finishes within the iteration.
    h.bridge->calls->then(S::compute([&](PhotoRequest& r) -> PhotoOutcome {
      const auto& b = std::get<BeginRequest>(r);
      PhotoReservation out{b.operation_id, b.proposed_generation, b.host_deadline, 20};
      c.spoil(out);
      return out;
    }));
    EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}}).value,
              h.error(Code::InvalidResponse));
    // The failed session is gone for the page but no longer blocks a begin.
    EXPECT_TRUE(h.begin().id.size() == 36);
  }
}

TEST(PhotoSessions, StatusOrActivateBeforeTheReservationArrivedFindNothing) {
  // While a begin is still waiting on the bridge, its ids name no session yet.
  Harness h;
  auto held = h.bridge->calls->then_hold();
  const std::string id = support::new_v4().canonical();
  auto begin = h.start(h.commands.begin, Json{{"operationId", id}});
  ASSERT_TRUE(held->wait_called());
  // The proposed generation is taken from the held request.
  Json ids{{"operationId", id},
           {"generation", std::get<BeginRequest>(held->call()).proposed_generation}};
  EXPECT_EQ(h.call(h.commands.status, ids).value, h.error(Code::InvalidRequest));
  EXPECT_EQ(h.call(h.commands.activate, ids).value, h.error(Code::InvalidRequest));
  const auto b = std::get<BeginRequest>(held->call());
  // Once the reservation arrives, the held begin succeeds as usual.
  held->complete(PhotoReservation{b.operation_id, b.proposed_generation, b.host_deadline, 20});
  auto begun = Harness::get(begin);
  EXPECT_TRUE(begun.ok) << begun.value.dump();
}

TEST(PhotoSessions, TheBridgesOwnTextNeverReachesThePage) {
  // A bridge error message is never passed to the page; only the family's fixed text for its code
  // is.
  Harness h(PhotoKind::Camera);
  auto s = h.begin();
  // The bridge's own message text, which must not reach the page.
  h.bridge->calls->then(
      S::error(PhotoError{Code::DrainerStopped, "AVCaptureSession -11819 at 0x7ff3"}));
  auto a = h.call(h.commands.activate, s.ids());
  // The camera family's fixed drainerStopped text takes the place of the bridge's message.
  EXPECT_EQ(a.value, (Json{{"code", "drainerStopped"}, {"message", "原生相机服务当前不可用"}}));
  EXPECT_EQ(h.ended_phase(s), "failed");
}

TEST(PhotoSessions, APhaseOrCodeOutsideTheTablesIsAnAnswerThatCannotBeTrusted) {
  // Phase and error code values outside the known sets are rejected: a step answers
  // InvalidResponse and a read answers ResultLost, and either way the session fails.
  struct Case {
    const char* what;
    bool read;  // the value comes with a read, not with activate
    std::function<PhotoOutcome(const KeyTexts&)> answer;
  };
  // Phases 12 and 255 and the codes 99 and 8 are all cast into the enums from values outside their
  // named members.
  const Case cases[] = {
      {"phase 12", false,
       [](const KeyTexts& k) -> PhotoOutcome {
         return PhotoReport{k.operation_id, k.generation, {}, static_cast<PhotoPhase>(12)};
       }},
      {"phase 255", false,
       [](const KeyTexts& k) -> PhotoOutcome {
         return PhotoReport{k.operation_id, k.generation, {}, static_cast<PhotoPhase>(255)};
       }},
      {"step error 99", false,
       [](const KeyTexts&) -> PhotoOutcome {
         return std::unexpected(PhotoError{static_cast<Code>(99), "x"});
       }},
      {"read error 8", true,
       [](const KeyTexts&) -> PhotoOutcome {
         return std::unexpected(PhotoError{static_cast<Code>(8), "x"});
       }},
  };
  for (auto kind : {PhotoKind::Photos, PhotoKind::Camera}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Harness h(kind);
      auto s = h.begin();
      auto p = photo(kind, 0, jpeg_bytes(100));
      // A read case first needs the file fixed at ready.
      if (c.read) {
        h.report(PhotoPhase::Ready, {p.file});
        ASSERT_TRUE(h.call(h.commands.activate, s.ids()).ok);
      }
      // The case's answer is built from the key of whichever request arrives.
      h.bridge->calls->then(
          S::compute([answer = c.answer](PhotoRequest& r) { return answer(key_of(r)); }));
      auto a = c.read ? h.call(h.commands.read, s.read(p.file.ticket))
                      : h.call(h.commands.activate, s.ids());
      // A read that cannot be trusted is lost, as any other.
      EXPECT_EQ(a.value, h.error(c.read ? Code::ResultLost : Code::InvalidResponse));
      EXPECT_EQ(h.ended_phase(s), "failed");
    }
  }
}

// A lock left broken by a holder that failed answers "invalidRequest"; it
// never stops the program, and an ending session still gets its cancel.
TEST(PhotoSessions, ABrokenLockAnswersInvalidRequest) {
  {
    // A poisoned session lock makes activate and status answer InvalidRequest; the session then
    // fails and still gets its native cancel.
    Harness h;
    auto s = h.begin();
    // Takes the live session out of the broker's slot in order to poison its state lock.
    auto session = **h.broker->slot.lock();
    session->state.lock()->poison();
    EXPECT_EQ(h.call(h.commands.activate, s.ids()).value, h.error(Code::InvalidRequest));
    h.report(PhotoPhase::Picking);
    EXPECT_EQ(h.call(h.commands.status, s.ids()).value, h.error(Code::InvalidRequest));
    ASSERT_TRUE(h.bridge->cancels->wait_calls(1));  // the failed session's
    // The session has already ended as failed, so a page cancel answers false.
    EXPECT_EQ(h.call(h.commands.cancel, s.ids()).value["cancelled"], false);
  }
  {
    Harness h;
    auto s = h.begin();
    // A poisoned slot lock refuses begin and status, and cancel answers false.
    h.broker->slot.lock()->poison();
    EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}}).value,
              h.error(Code::InvalidRequest));
    EXPECT_EQ(h.call(h.commands.status, s.ids()).value, h.error(Code::InvalidRequest));
    EXPECT_EQ(h.call(h.commands.cancel, s.ids()).value["cancelled"], false);
  }
  {
    Harness h;
    // A poisoned bridge lock refuses begin.
    h.broker->bridge.lock()->poison();
    EXPECT_EQ(h.call(h.commands.begin, Json{{"operationId", support::new_v4().canonical()}}).value,
              h.error(Code::InvalidRequest));
  }
}

TEST(PhotoSessions, EveryCommandRefusesAWindowOtherThanMain) {
  // Both families: only the window labelled "main" may use any command.
  for (auto kind : {PhotoKind::Photos, PhotoKind::Camera}) {
    Harness h(kind);
    // Well-formed ids, so the window label is the only reason for the refusal.
    const Json ids{{"operationId", support::new_v4().canonical()},
                   {"generation", support::new_v4().canonical()},
                   {"ticket", support::new_v4().canonical()}};
    EXPECT_EQ(h.capabilities("second").value, h.error(Code::InvalidRequest));
    // Each of the five task commands, run from the "second" window.
    for (Body body : {h.commands.begin, h.commands.activate, h.commands.status, h.commands.read,
                      h.commands.cancel}) {
      auto a = h.call(body, ids, "second");
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, h.error(Code::InvalidRequest));
    }
    // No refused command reached the bridge.
    EXPECT_EQ(h.bridge->calls->call_count(), 0u);
  }
}

}  // namespace
