// A self-updater for tests: answers the check as told, reports the chunks it was given to the
// download callbacks, then succeeds or fails, and remembers what it was asked.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/self_updater.h"

namespace nestora::support {

class FakeSelfUpdater final : public SelfUpdater {
 public:
  // The check's answer: an offer of `version` (the default, "0.0.73"), nothing, or an error.
  void offer(std::string version);
  void offer_nothing();
  void fail_check(std::string error);

  // What the download reports before it ends; then `install_error` or success.
  void set_download(std::vector<std::uint64_t> chunks, std::optional<std::uint64_t> content_length);
  void fail_install(std::string error);
  // Runs inside download_and_install, after the chunks and before it answers.
  void during_install(std::function<void()> fn);

  Result<std::optional<UpdateOffer>> check(std::stop_token stop) override;
  Result<void> download_and_install(const UpdateOffer& offer, DownloadCallbacks callbacks,
                                    std::stop_token stop) override;

  int checks() const;
  std::vector<std::string> installed_versions() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> offered_ = "0.0.73";
  std::optional<std::string> check_error_;
  std::vector<std::uint64_t> chunks_ = {1024, 1024};
  std::optional<std::uint64_t> content_length_ = 2048;
  std::optional<std::string> install_error_;
  std::function<void()> during_install_;
  int checks_ = 0;
  std::vector<std::string> installs_;
};

}  // namespace nestora::support
