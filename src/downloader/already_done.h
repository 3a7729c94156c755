#pragma once
// The end of a download whose stored job's files show that it finished: nothing is downloaded again.
#include <filesystem>
#include <string>

#include "app/app_handle.h"

namespace kx::downloader {

// On the runtime: forgets the job (unless a run of it holds its lock), frees the slot the job holds
// and tells the page "done" with `finished` (a file, or a playlist's folder with its files).
void spawn_already_done(const AppHandle& app, const std::string& job_id, const std::filesystem::path& finished);

}  // namespace kx::downloader
