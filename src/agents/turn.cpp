#include "agents/turn.h"

namespace agents::manager {

base::json::OrderedJson Approval::to_json() const {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["call_id"] = call_id;
  out["tool"] = tool;
  out["args"] = base::json::to_ordered(args);
  out["description"] = description;
  out["risk_level"] = risk_level;
  return out;
}

}  // namespace agents::manager
