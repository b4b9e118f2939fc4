// page_host: serves the frontend pages to a real browser over loopback HTTP and answers the
// pages' command calls with the shell's own command handlers, registered as the shell
// registers them, so a browser test drives the real create_agent_cmd against a real worker.
//
//   page_host --frontend DIR [--worker-url URL] [--port N]
//
// The relay trust secret comes from ZAV_RELAY_TRUST_SECRET (never from the command line, where
// other users could read it). Prints the bound port as one line on stdout once it serves, and
// ends when its standard input closes (so it never outlives the test that started it).
//
//   GET  /<file>           the file from DIR
//   POST /invoke/<name>    the command's answer: 200 + its JSON result, or 500 + the rejection
//   POST /close            the page closed its window (counted)
//   GET  /closed           {"closed": <count>}
//   GET  /calls            [{"name": ..., "args": <argument text as sent>}, ...]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "core/config.h"
#include "core/paths.h"
#include "platform/desktop.h"
#include "shell/entry.h"
#include "support/fake_desktop.h"

namespace {

// Longer than the command's own 10 s limit, so the command's answer always comes first.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

struct Options {
  std::string frontend;
  std::string worker_url = nestora::Config::product().worker_url;
  int port = 0;
};

int usage(const std::string& what) {
  std::fprintf(stderr, "page_host: %s\nusage: page_host --frontend DIR [--worker-url URL] [--port N]\n", what.c_str());
  return 2;
}

struct Calls {
  std::mutex mu;
  nlohmann::json list = nlohmann::json::array();
  int closed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("option " + arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--frontend") {
      o.frontend = value;
    } else if (arg == "--worker-url") {
      o.worker_url = value;
    } else if (arg == "--port") {
      try {
        o.port = std::stoi(value);
      } catch (...) {
        return usage("bad port " + value);
      }
      if (o.port < 0 || o.port > 65535) return usage("bad port " + value);
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (o.frontend.empty() || !std::filesystem::is_directory(o.frontend)) return usage("--frontend needs a folder");
  const char* secret = std::getenv("ZAV_RELAY_TRUST_SECRET");
  if (!secret || !*secret) return usage("ZAV_RELAY_TRUST_SECRET is not set");

  nestora::Config config = nestora::Config::product();
  config.worker_url = o.worker_url;
  auto desktop = std::make_shared<nestora::support::FakeDesktop>();
  nestora::App app(config, nestora::Paths{}, desktop, secret);
  nestora::register_ipc_commands(app);

  Calls calls;
  httplib::Server svr;
  if (!svr.set_mount_point("/", o.frontend)) return usage("cannot serve " + o.frontend);

  svr.Post(R"(/invoke/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string name = httplib::detail::decode_url(req.matches[1], false);
    {
      std::lock_guard lock(calls.mu);
      calls.list.push_back({{"name", name}, {"args", req.body}});
    }
    struct Answer {
      bool resolved;
      std::string text;
    };
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    // The reply answers exactly once; these sinks only carry that answer to this thread.
    nestora::platform::CommandReply reply(
        [promise](std::string json) {
          promise->set_value({true, std::move(json)});
        },
        [promise](std::string text) {
          promise->set_value({false, std::move(text)});
        });
    desktop->invoke(name, req.body, std::move(reply));
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
      res.status = 504;
      res.set_content("page_host: no answer within 30 s", "text/plain; charset=utf-8");
      return;
    }
    auto a = answer.get();
    res.status = a.resolved ? 200 : 500;
    res.set_content(a.text, a.resolved ? "application/json" : "text/plain; charset=utf-8");
  });
  svr.Post("/close", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(calls.mu);
    ++calls.closed;
    res.status = 204;
  });
  svr.Get("/closed", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(calls.mu);
    res.set_content(nlohmann::json{{"closed", calls.closed}}.dump(), "application/json");
  });
  svr.Get("/calls", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(calls.mu);
    res.set_content(calls.list.dump(), "application/json");
  });

  int port = o.port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "page_host: cannot listen on 127.0.0.1:%d\n", o.port);
    return 1;
  }
  std::thread server([&svr] { svr.listen_after_bind(); });
  std::cout << port << std::endl;

  // Standard input is the lifeline: the test closes it (or dies) and the host goes.
  for (char c; std::cin.get(c);) {
  }
  svr.stop();
  server.join();
  app.runtime().shutdown(std::chrono::seconds(2));
  // The registered command holds the app, which holds the desktop that holds the command: let
  // go of it, so that the leak checker reports only real leaks. (The shell never returns.)
  desktop->register_command("create_agent_cmd", nullptr);
  return 0;
}
