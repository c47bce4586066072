// One model request of the agent loop: per provider the address, headers,
// body and model, whether tools are offered, and the failure wording. The
// reply's body is handed on line by line, to be read with
// providers::normalise_line under the same provider name. Emits no events
// and saves nothing. Any thread but the main one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "config/config.h"
#include "providers/model_stream.h"

namespace providers {

// The time-outs of the caller's client.
struct ClientLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = silence_limit();
};

// The request as it goes out. For the hosted service `token` is its bearer
// token; other providers ignore it.
Result<base::http::Request> build_model_request(
    const config::AppConfig& config, const std::vector<base::json::Json>& messages,
    const std::optional<std::vector<base::json::Json>>& tools, bool force_tools,
    std::string_view token = {});

// Receives each complete line of a 2xx reply (trailing CR removed, UTF-8
// not yet checked); returns false to stop reading.
using LineHandler = std::function<bool(std::string_view line)>;

// Sends the request and streams the reply's lines to `on_line` (on the HTTP
// engine thread). Fails with the user's sentence when the request is
// refused or cannot be sent, or when the reply breaks off.
Status request_response(const config::AppConfig& config,
                        const std::vector<base::json::Json>& messages,
                        const std::optional<std::vector<base::json::Json>>& tools, bool force_tools,
                        const LineHandler& on_line, const base::CancelToken* cancel = nullptr,
                        ClientLimits limits = {});

// Every message without its "images" key.
std::vector<base::json::Json> drop_image_fields(const std::vector<base::json::Json>& messages);

}  // namespace providers
