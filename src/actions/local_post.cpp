#include "actions/local_post.h"

#include <utility>

#include "app/local_service.h"

namespace nestora {

Result<http::Response> post_local_json(const App& app, const std::string& url, std::string json_body,
                                       std::vector<http::Header> headers) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json_body);
  request.total_timeout = app.config().local_action_timeout;
  request.stop = app.runtime().stop_token();
  return send_local(app, request);
}

}  // namespace nestora
