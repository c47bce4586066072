// The keys of the tools' result objects that the model's short text of a
// result reads (agent_loop/tool_results.cpp): the tools write them and the
// formatter reads them by these names only, so the two cannot drift apart.
#pragma once

namespace tools::result_keys {

inline constexpr const char* kError = "error";
// Any tool may say it did not succeed; run_command also gives its exit_code.
inline constexpr const char* kSuccess = "success";
// list_dir
inline constexpr const char* kEntries = "entries";
inline constexpr const char* kCount = "count";
inline constexpr const char* kName = "name";
inline constexpr const char* kIsDir = "is_dir";
// read_file, write_file
inline constexpr const char* kContent = "content";
inline constexpr const char* kPath = "path";
inline constexpr const char* kWritten = "written";
inline constexpr const char* kMode = "mode";
// open_url, open_path
inline constexpr const char* kOpened = "opened";
// type_text, insert_at_cursor
inline constexpr const char* kTyped = "typed";
inline constexpr const char* kInserted = "inserted";
// copy_to_clipboard; read_clipboard and get_selected_text
inline constexpr const char* kCopied = "copied";
inline constexpr const char* kText = "text";
// run_command
inline constexpr const char* kStdout = "stdout";
inline constexpr const char* kStderr = "stderr";
inline constexpr const char* kExitCode = "exit_code";
// take_screenshot
inline constexpr const char* kImage = "image_b64";
inline constexpr const char* kWidth = "width";
inline constexpr const char* kHeight = "height";

}  // namespace tools::result_keys
