// The actions' calls to the local services: a JSON POST, only to this user's services
// (send_local), bounded by the local action timeout
// so a service that never answers cannot hold a task for ever, and cut short when the shell
// is ending (http::is_stopped tells that apart from a failure).
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "core/result.h"
#include "platform/http.h"

namespace nestora {

// `headers` go before the Content-Type header.
Result<http::Response> post_local_json(const App& app, const std::string& url, std::string json_body,
                                       std::vector<http::Header> headers = {});

}  // namespace nestora
