/*
 * Gathers in one place the fixed byte limits, JSON record keys, status and kind words, capability
 * names, panel titles and the user-facing error texts of the file commands. The limits are binary
 * byte counts, and several messages repeat those numbers in words, so a limit and its messages
 * must be changed together.
 */
#pragma once
// Every text, key and limit the file commands send to the page, once.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltaro::core::native_files {

// ------------------------------------------------------------------ limits
inline constexpr std::size_t kMaxFileBytes = 33554432;    // 32 MiB
// 20 × 1,048,576 bytes; kErrImageTooLarge and kErrImageEmptyOrTooLarge state the same 20 MiB in
// their texts.
inline constexpr std::size_t kMaxImageBytes = 20971520;   // 20 MiB
// 100 × 1,048,576 bytes, below kMaxPages full-size images (20 × 20 MiB = 400 MiB), so a batch can
// pass every per-image limit and still exceed this one; kErrBatchTooLarge states the same 100 MiB.
inline constexpr std::size_t kMaxBatchBytes = 104857600;  // 100 MiB
// kOpenPanelTitle, kErrTooManyChosen and kErrPageCount repeat the number 20 in their texts.
inline constexpr std::size_t kMaxPages = 20;
// ceil(33,554,432 / 3) × 4 = 11,184,811 × 4 = 44,739,244, the padded Base64 length of exactly
// kMaxFileBytes bytes; it must be recomputed whenever kMaxFileBytes changes.
inline constexpr std::size_t kMaxContentBase64Chars = 44739244;  // Base64 of 32 MiB
// Counted in bytes, unlike kMaxImageNameChars, which counts characters; a name made of three-byte
// UTF-8 characters fits only 40 of them within 120 bytes.
inline constexpr std::size_t kMaxSaveNameBytes = 120;
inline constexpr std::size_t kMaxImageNameChars = 64;
inline constexpr std::size_t kPdfEofWindow = 2048;  // "%%EOF" end positions searched
// The largest std::uint64_t, so a generation counter has no value left above it.
inline constexpr std::uint64_t kMaxGeneration = UINT64_MAX;

// The temporary sibling a save writes first: "<prefix>.tmp" + 6 characters.
inline constexpr std::string_view TEMP_NAME_PREFIX = ".veltaro-save";

// --------------------------------------------------------- answer records
inline constexpr std::string_view kKeyOperationId = "operationId";
// Field names of the JSON answer records; renaming one changes the record the page receives.
inline constexpr std::string_view kKeyGeneration = "generation";
inline constexpr std::string_view kKeyFilename = "filename";
inline constexpr std::string_view kKeyKind = "kind";
inline constexpr std::string_view kKeyTicket = "ticket";
inline constexpr std::string_view kKeyContentBase64 = "contentBase64";
inline constexpr std::string_view kKeyStatus = "status";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyByteLength = "byteLength";
inline constexpr std::string_view kKeySha256 = "sha256";
inline constexpr std::string_view kKeyFiles = "files";
inline constexpr std::string_view kKeyMime = "mime";

// The three values of the status field.
inline constexpr std::string_view kStatusSelected = "selected";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusSaved = "saved";

// The two kinds, matching the PDF and CSV named in kErrInvalidSaveName and kErrContent.
inline constexpr std::string_view kKindPdf = "pdf";
inline constexpr std::string_view kKindCsv = "csv";

// The three accepted image formats, in the same order as the three extensions below;
// kLimitationSelection and kErrImageFormat name the same formats.
inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeJpeg = "image/jpeg";
inline constexpr std::string_view kMimeWebp = "image/webp";
inline constexpr std::string_view kExtPng = "png";
inline constexpr std::string_view kExtJpg = "jpg";
inline constexpr std::string_view kExtWebp = "webp";

// Capabilities record.
inline constexpr std::string_view kCapPlatform = "platform";
// Keys of the capabilities record; the four max keys share their names with the limits at the top
// of this file.
inline constexpr std::string_view kCapFileSave = "fileSave";
inline constexpr std::string_view kCapImageSelection = "imageSelection";
inline constexpr std::string_view kCapSharing = "sharing";
inline constexpr std::string_view kCapCamera = "camera";
inline constexpr std::string_view kCapHeicConversion = "heicConversion";
inline constexpr std::string_view kCapMaxFileBytes = "maxFileBytes";
inline constexpr std::string_view kCapMaxImageBytes = "maxImageBytes";
inline constexpr std::string_view kCapMaxBatchBytes = "maxBatchBytes";
inline constexpr std::string_view kCapMaxPages = "maxPages";
inline constexpr std::string_view kCapLimitations = "limitations";
inline constexpr std::string_view kLimitationSelection =
    "仅用户明确选择的文件/保存目标；JPEG/PNG/WebP，不支持相机、HEIC 转换或系统分享";
inline constexpr std::string_view kLimitationSave =
    "保存仅创建新文件，不覆盖已有文件；实际设备权限与硬件仍需验收";

// ------------------------------------------------------------------ panels
inline constexpr std::string_view kSavePanelTitle = "保存 Veltaro 文件（请选择新文件名）";
inline constexpr std::string_view kOpenPanelTitle = "选择 Veltaro 作业图片（最多 20 页）";
inline constexpr std::string_view kImageFilterName = "Images";
// The panel filter lists both "jpg" and "jpeg", while kExtJpg holds only "jpg".
inline constexpr std::string_view kImageFilterExtensions[] = {"png", "jpg", "jpeg", "webp"};
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kFallbackImageStem = "Veltaro-image";
inline constexpr std::string_view kUnnamedImagePrefix = "Veltaro-";

// ------------------------------------------------------- operation errors
inline constexpr std::string_view kErrNotMainWindow = "仅 Veltaro 主窗口可执行文件操作";
inline constexpr std::string_view kErrStateUnavailable = "文件操作状态不可用，请重新启动应用";
inline constexpr std::string_view kErrInvalidOperationId = "操作标识无效";
inline constexpr std::string_view kErrPanelStillClosing = "系统文件窗口仍在结束，请等待原窗口关闭";
inline constexpr std::string_view kErrOperationPending = "已有系统文件操作正在进行，请先完成或取消";
inline constexpr std::string_view kErrOperationIdReused = "旧操作标识不可重复使用";
inline constexpr std::string_view kErrGenerationExhausted = "操作代际已耗尽，请重启应用";
inline constexpr std::string_view kErrInvalidGeneration = "操作代际无效";
inline constexpr std::string_view kErrNoCurrentOperation = "文件操作已取消、过期或不属于当前代际";
inline constexpr std::string_view kErrAlreadyClaimed = "文件操作已经领取，不能重复打开系统窗口";

// --------------------------------------------------------- panel waiting
inline constexpr std::string_view kErrSelectionCancelledOrExpired = "文件选择已取消或过期";
inline constexpr std::string_view kErrSelectionCancelled = "文件选择已取消";
inline constexpr std::string_view kErrSelectionExpired = "文件选择已过期";
inline constexpr std::string_view kErrPanelNoAnswer = "系统文件窗口未返回结果";

// ----------------------------------------------------- save target choice
inline constexpr std::string_view kErrInvalidSaveName = "保存文件名无效；请选择普通 PDF/CSV 文件名";
inline constexpr std::string_view kErrNotLocalFile = "保存目标不是本地文件";
inline constexpr std::string_view kErrSaveStage = "保存选择阶段无效";
inline constexpr std::string_view kErrChosenNameInvalid = "所选文件名无效";
inline constexpr std::string_view kErrTargetExistsChoose =
    "目标已存在；请选择新文件名，应用不会覆盖已有文件";
inline constexpr std::string_view kErrFolderInvalid = "目标文件夹无效";
inline constexpr std::string_view kErrFolderInaccessible = "目标文件夹不可访问";
inline constexpr std::string_view kErrNotAFolder = "目标不是文件夹";

// ------------------------------------------------------------------ commit
inline constexpr std::string_view kErrSaveCancelledOrExpired = "保存操作已取消或过期";
inline constexpr std::string_view kErrSaveTicket = "保存票据无效或已使用";
inline constexpr std::string_view kErrTooLarge = "文件超过大小限制";
inline constexpr std::string_view kErrEncoding = "文件编码无效";
// The 32 MiB in this text is the value of kMaxFileBytes.
inline constexpr std::string_view kErrEmptyOrTooLarge = "文件为空或超过 32 MiB";
inline constexpr std::string_view kErrContent = "PDF/UTF-8 CSV 内容无效";
inline constexpr std::string_view kErrFolderChanged = "目标文件夹已变化，请重新选择";
// This text and kErrCommit both state that no existing file was overwritten, consistent with
// kLimitationSave.
inline constexpr std::string_view kErrTargetAppeared = "目标已存在或被其他操作创建；未覆盖文件";
inline constexpr std::string_view kErrExpiredBeforeWrite = "保存操作已取消或过期，未开始文件写入";
inline constexpr std::string_view kErrTempCreate = "无法创建临时保存文件";
inline constexpr std::string_view kErrWrite = "写入失败，未保存完整文件";
inline constexpr std::string_view kErrSync = "文件同步失败，未确认保存";
inline constexpr std::string_view kErrExpiredBeforeCommit = "保存操作已取消或过期，未创建正式文件";
inline constexpr std::string_view kErrCommit = "目标已存在或保存失败，未覆盖已有文件";
// Unlike the earlier commit texts, this one and kErrVerify tell the user the file may already be
// on disk and ask them to check the chosen location.
inline constexpr std::string_view kErrReadBack = "文件可能已写入但回读失败，请核对所选位置";
inline constexpr std::string_view kErrVerify = "文件可能已写入但校验失败，请核对所选位置";

// -------------------------------------------------------------------- pick
inline constexpr std::string_view kErrTooManyChosen = "单批最多 20 页，请重新选择";
inline constexpr std::string_view kErrSymlinkImage = "不读取符号链接图片，请选择原始文件";
inline constexpr std::string_view kErrImageUnreadable = "所选图片不可读取或权限已撤销";
inline constexpr std::string_view kErrImageMetadata = "图片元数据不可读取";
inline constexpr std::string_view kErrNotRegularImage = "所选目标不是普通图片文件";
inline constexpr std::string_view kErrImageRead = "读取图片失败";
inline constexpr std::string_view kErrImageTooLarge = "单张图片超过 20 MiB";
inline constexpr std::string_view kErrBatchTooLarge = "整批图片超过 100 MiB";
inline constexpr std::string_view kErrPickStage = "图片选择阶段无效";
inline constexpr std::string_view kErrPageCount = "请选择 1–20 页图片";
inline constexpr std::string_view kErrImageEmptyOrTooLarge = "单张图片为空或超过 20 MiB";
inline constexpr std::string_view kErrImageFormat =
    "仅支持真实 JPEG、PNG、WebP 图片；HEIC 请先转换";
// The image-side counterparts of kErrSaveCancelledOrExpired and kErrSaveTicket.
inline constexpr std::string_view kErrImageOperation = "图片操作已取消或过期";
inline constexpr std::string_view kErrImageTicket = "图片票据无效或已读取";

}  // namespace veltaro::core::native_files
