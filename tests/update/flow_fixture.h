// Shared set-up of the update-flow tests: an App on a temporary profile folder with the
// recording desktop, a fake self-updater, the recording sleeper, a loopback worker that keeps
// the chat messages it receives, and the log records the run wrote.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/child_process.h"
#include "support/fake_desktop.h"
#include "support/fake_self_updater.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "update/inplace.h"

namespace nestora::update_test {

class FlowFixture : public ::testing::Test {
 protected:
  FlowFixture() {
    worker_.reply("POST", "/api/bot/channels/.*/messages", 200, "{}", "application/json");
    config_.version = "0.0.72";
    // Nothing listens here: a real in-place run finds no manifest.
    config_.release_manifest_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/latest.json";
  }
  ~FlowFixture() override { exit_requested.store(false); }

  App& app(bool with_updater = true) {
    if (!app_) {
      app_.emplace(config_, Paths{profile_.path()}, desktop_, std::string(64, 'a'));
      app_->runtime().set_sleeper(sleeper_);
      if (with_updater) app_->set_self_updater(updater_);
    }
    return *app_;
  }

  std::filesystem::path data_dir() const { return profile_.path() / ".zav" / "data" / "nestora" / "desktop"; }
  std::filesystem::path marker_path() const { return data_dir() / "update-completed-pending"; }
  std::filesystem::path signal_path() const { return data_dir() / "update-requested"; }

  // The records at INFO and above, without their time stamps: "INFO nestora_desktop: …".
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines()) {
      auto z = line.find("Z ");
      if (z == std::string::npos) continue;
      auto rest = line.substr(line.find_first_not_of(' ', z + 1));
      if (rest.starts_with("DEBUG") || rest.starts_with("TRACE")) continue;
      out.push_back(rest);
    }
    return out;
  }

  // The `content` of every chat message the worker received, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : worker_.requests())
      out.push_back(nlohmann::json::parse(r.body).at("content").get<std::string>());
    return out;
  }

  std::vector<std::chrono::milliseconds> pauses() const { return sleeper_->pauses(); }

  support::LogCapture logs_;
  support::TempDir profile_;
  test::LoopbackServer worker_;
  Config config_;
  std::shared_ptr<support::FakeDesktop> desktop_ = std::make_shared<support::FakeDesktop>();
  std::shared_ptr<support::FakeSelfUpdater> updater_ = std::make_shared<support::FakeSelfUpdater>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::optional<App> app_;
};

inline InPlaceOutcome updated(std::string from, std::string to) {
  return {InPlaceOutcome::Updated{std::move(from), std::move(to)}};
}
inline InPlaceOutcome already(std::string v) { return {InPlaceOutcome::AlreadyLatest{std::move(v)}}; }
inline InPlaceOutcome failed(std::string e) { return {InPlaceOutcome::Failed{std::move(e)}}; }
inline InPlaceOutcome not_applicable(std::string r) { return {InPlaceOutcome::NotApplicable{std::move(r)}}; }

// What the fake self-updater is told to do.
enum class Updater { Unavailable, CheckFails, Nothing, Offers, InstallFails };

inline void arrange(support::FakeSelfUpdater& u, Updater how) {
  switch (how) {
    case Updater::Unavailable:
    case Updater::Offers: break;
    case Updater::CheckFails:
      u.fail_check("error sending request for url (https://releases.invalid/latest.json)");
      break;
    case Updater::Nothing: u.offer_nothing(); break;
    case Updater::InstallFails: u.fail_install("signature verification failed"); break;
  }
}

}  // namespace nestora::update_test
