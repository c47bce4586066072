#include "agent_loop/catalogue.h"

namespace agent_loop {

std::vector<base::json::OrderedJson> openai_tools_fn_array(const std::vector<std::string>&) {
  return {};
}
std::string tools_system_prompt(std::string_view base, const std::vector<std::string>&) {
  return std::string(base);
}
std::string function_calling_prompt(std::string_view base) { return std::string(base); }

}  // namespace agent_loop
