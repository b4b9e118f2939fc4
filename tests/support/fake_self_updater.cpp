/*
 * Answers update checks and installs from values stored beforehand, and counts or records each
 * call for later reading. One mutex guards those values, so a test thread can change them while
 * another thread runs an update.
 */
#include "support/fake_self_updater.h"

namespace nestora::support {

void FakeSelfUpdater::offer(std::string version) {
  std::lock_guard lock(mu_);
  offered_ = std::move(version);
  check_error_.reset();
}
void FakeSelfUpdater::offer_nothing() {
  std::lock_guard lock(mu_);
  offered_.reset();
  check_error_.reset();
}
// The offered version stays stored, but the error wins in check() until offer() or offer_nothing()
// clears it.
void FakeSelfUpdater::fail_check(std::string error) {
  std::lock_guard lock(mu_);
  check_error_ = std::move(error);
}
void FakeSelfUpdater::set_download(std::vector<std::uint64_t> chunks, std::optional<std::uint64_t> content_length) {
  std::lock_guard lock(mu_);
  chunks_ = std::move(chunks);
  content_length_ = content_length;
}
void FakeSelfUpdater::fail_install(std::string error) {
  std::lock_guard lock(mu_);
  install_error_ = std::move(error);
}
void FakeSelfUpdater::during_install(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  during_install_ = std::move(fn);
}

Result<std::optional<UpdateOffer>> FakeSelfUpdater::check(std::stop_token) {
  std::lock_guard lock(mu_);
  ++checks_;
  if (check_error_) return Error{*check_error_};
  if (!offered_) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>(UpdateOffer{*offered_, "https://releases.invalid/setup.exe", "sig"});
}

Result<void> FakeSelfUpdater::download_and_install(const UpdateOffer& offer, DownloadCallbacks callbacks,
                                                   std::stop_token) {
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is known, so installs that end in an error are listed too.
    installs_.push_back(offer.version);
    chunks = chunks_;
    total = content_length_;
    error = install_error_;
    hook = during_install_;
  }
  // Each call passes the size of that chunk, not a running sum: by default 1024 twice, with a
  // total of 2048.
  for (auto c : chunks) callbacks.on_chunk(c, total);
  callbacks.on_complete();
  // Called without the lock, so the hook may use this object's own methods; a fail_install() made
  // here counts from the next install, as the error is already copied.
  if (hook) hook();
  if (error) return Error{*error};
  return ok();
}

int FakeSelfUpdater::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}
std::vector<std::string> FakeSelfUpdater::installed_versions() const {
  std::lock_guard lock(mu_);
  return installs_;
}

}  // namespace nestora::support
