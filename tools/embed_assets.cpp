// veltaro-embed-assets: compresses the files of a front-end folder with
// Brotli and writes the C++ source of their asset table.
//
//   veltaro-embed-assets --dir DIR --namespace NS --output OUT.cpp [--exact] FILE...
//
// Each FILE is a path relative to DIR and becomes the asset "/FILE", in the
// order given. The SHA-256 of every ".js" file becomes a global script hash
// source ("'sha256-<Base64>'"); every ".html" file gets an empty page hash
// list. With --exact, DIR must hold those files and nothing else: a stray
// script would otherwise be admitted by the policy's hashes.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "veltaro/support/text.hpp"

namespace {

struct Asset {
  std::string path;  // "/relative/path"
  std::vector<std::uint8_t> compressed;
  std::string script_hash;  // set for scripts
  bool page = false;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "veltaro-embed-assets: %s\n", message.c_str());
  std::exit(1);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Asset paths become URL paths and C++ string literals: keep them plain.
bool plain_path(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find("..") != std::string::npos ||
      p.find("//") != std::string::npos)
    return false;
  for (unsigned char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '/' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// Every entry under dir that is not a folder must be one of the files.
void check_exact(const std::string& dir, const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  const std::set<std::string> wanted(files.begin(), files.end());
  std::set<std::string> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) fail("cannot list " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) fail("cannot list " + dir + ": " + ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) fail("cannot inspect " + it->path().string() + ": " + ec.message());
    if (fs::is_directory(status)) continue;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (!fs::is_regular_file(status) || !wanted.contains(rel))
      fail("not part of the front end: " + rel);
    found.insert(rel);
  }
  for (const auto& f : files)
    if (!found.contains(f)) fail("missing asset file: " + f);
}

std::vector<std::uint8_t> read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, const std::string& name) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size, out.data()))
    fail("Brotli compression failed for " + name);
  out.resize(size);

  // The table is only useful if the shell can decompress it again.
  std::vector<std::uint8_t> back(data.size());
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), out.data(), &back_size, back.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != data.size() || back != data)
    fail("Brotli round trip failed for " + name);
  return out;
}

std::string sha256_source(const std::vector<std::uint8_t>& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) ||
      len != sizeof digest)
    fail("SHA-256 failed");
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    const auto digits = veltaro::support::hex_byte(bytes[i]);
    out << " 0x" << digits[0] << digits[1] << ',';
  }
  out << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, ns, output;
  std::vector<std::string> files;
  bool exact = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--dir") {
      dir = value();
    } else if (a == "--namespace") {
      ns = value();
    } else if (a == "--output") {
      output = value();
    } else if (a == "--exact") {
      exact = true;
    } else {
      files.push_back(a);
    }
  }
  if (dir.empty() || ns.empty() || output.empty() || files.empty())
    fail("usage: veltaro-embed-assets --dir DIR --namespace NS --output OUT.cpp [--exact] FILE...");
  {
    std::set<std::string> seen;
    for (const auto& f : files) {
      if (!plain_path(f)) fail("unsupported asset file name: " + f);
      if (!seen.insert(f).second) fail("asset file listed twice: " + f);
    }
  }
  if (exact) check_exact(dir, files);

  std::vector<Asset> assets;
  for (const auto& f : files) {
    auto data = read_file(dir + "/" + f);
    Asset a;
    a.path = "/" + f;
    a.compressed = compress(data, f);
    if (ends_with(f, ".js")) a.script_hash = sha256_source(data);
    a.page = ends_with(f, ".html");
    assets.push_back(std::move(a));
  }

  std::ostringstream out;
  out << "// Generated by veltaro-embed-assets; do not edit.\n"
         "#include <cstdint>\n#include <map>\n#include <memory>\n#include <span>\n#include "
         "<string>\n"
         "#include <vector>\n\n#include \"veltaro/shell/assets.hpp\"\n\nnamespace {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].path << "\nconst std::uint8_t kAsset" << i << "[] = {";
    write_bytes(out, assets[i].compressed);
    out << "};\n";
  }
  out << "}  // namespace\n\nnamespace " << ns << " {\n\n"
      << "std::shared_ptr<const veltaro::shell::AssetTable> asset_table();\n\n"
      << "std::shared_ptr<const veltaro::shell::AssetTable> asset_table() {\n"
      << "  static const auto table = std::make_shared<const veltaro::shell::AssetTable>(\n"
      << "      std::vector<veltaro::shell::AssetEntry>{\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    out << "          {\"" << assets[i].path << "\", std::span<const std::uint8_t>(kAsset" << i
        << ")},\n";
  out << "      },\n      std::vector<std::string>{\n";
  for (const auto& a : assets)
    if (!a.script_hash.empty()) out << "          \"" << a.script_hash << "\",\n";
  out << "      },\n      std::map<std::string, std::vector<std::string>, std::less<>>{\n";
  for (const auto& a : assets)
    if (a.page) out << "          {\"" << a.path << "\", {}},\n";
  out << "      });\n  return table;\n}\n\n}  // namespace " << ns << "\n";

  // Write through a temporary so an interrupted build leaves no half file.
  const std::string tmp = output + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) fail("cannot write " + tmp);
    o << out.str();
    if (!o.flush()) fail("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) fail("cannot rename " + tmp + " to " + output);
  return 0;
}
