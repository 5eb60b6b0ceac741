// Another program of the vendor, as far as the device lock goes: takes the named mutex
// given as its first argument, says 'L' on its standard output once it holds it, keeps it
// for the milliseconds of its second argument, and ends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/sync.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto mutex = platform::NamedMutex::open(argv[1]);
  if (!mutex) return 1;
  const auto result = mutex->lock();
  if (result != platform::NamedMutex::WaitResult::Acquired &&
      result != platform::NamedMutex::WaitResult::Abandoned) {
    return 1;
  }
  if (::write(STDOUT_FILENO, "L", 1) != 1) return 1;
  // Holding it for a while is what this program is for.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  mutex->unlock();
  return 0;
}
