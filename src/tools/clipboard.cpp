// The clipboard tools: read and replace the clipboard's text.
#include "platform/desktop.h"
#include "tools/args.h"
#include "tools/groups.h"
#include "tools/result_keys.h"

namespace tools::clipboard {

using base::json::Json;

ToolResult read_clipboard() {
  auto text = platform::current()->clipboard->text(platform::Selection::kClipboard);
  return Json{{result_keys::kText, text.value_or("")}};
}

ToolResult copy_to_clipboard(const Json& arguments) {
  const std::string text = args::text(arguments, "text").value_or("");
  TRY_STATUS(platform::current()->clipboard->set_text(platform::Selection::kClipboard, text));
  return Json{{result_keys::kCopied, text.size()}, {result_keys::kSuccess, true}};
}

}  // namespace tools::clipboard
