// A process with a thread that uses OpenSSL and ends only while the process
// exits, as gRPC's own threads may. Under LeakSanitizer its exit status says
// whether that thread's OpenSSL state was freed.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "worker/enroll/crypto.h"

namespace {

std::mutex mu;
std::condition_variable changed;
bool used = false;
bool ending = false;
std::thread worker;

void UseOpenSSLUntilTheEnd() {
  (void)korvanth::worker::enroll::GenerateKey();
  std::unique_lock lock(mu);
  used = true;
  changed.notify_all();
  changed.wait(lock, [] { return ending; });
}

void EndTheThread() {
  {
    std::lock_guard lock(mu);
    ending = true;
  }
  changed.notify_all();
  worker.join();
}

}  // namespace

int main() {
  // Registered before the thread's first OpenSSL call, so it runs after any
  // teardown OpenSSL registers for the exit.
  std::atexit(EndTheThread);
  worker = std::thread(UseOpenSSLUntilTheEnd);
  std::unique_lock lock(mu);
  changed.wait(lock, [] { return used; });
  return 0;
}
