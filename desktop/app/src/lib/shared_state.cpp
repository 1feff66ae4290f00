#include "shared_state.h"

namespace corvane::app {
namespace {

std::mutex job_mutex;
std::shared_ptr<shellkit::ProcessSpawner>& job_cell() {
  // Lives until the process ends; its children die with the process.
  static std::shared_ptr<shellkit::ProcessSpawner> cell;
  return cell;
}

}  // namespace

void set_sidecar_job(std::shared_ptr<shellkit::ProcessSpawner> spawner) {
  std::lock_guard lock(job_mutex);
  if (!job_cell()) job_cell() = std::move(spawner);
}

std::shared_ptr<shellkit::ProcessSpawner> sidecar_job() {
  std::lock_guard lock(job_mutex);
  return job_cell();
}

}  // namespace corvane::app
