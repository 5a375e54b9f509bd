#include "support/guarded.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace murlo {
namespace {

TEST(Guarded, AnExceptionThroughAGuardPoisonsTheLock) {
  Guarded<std::string> value("before");
  try {
    auto guard = value.lock();
    *guard = "half-written";
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());

  // A poisoned lock still opens, says so, and stays poisoned after a clean use.
  {
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, "half-written");
    guard->append("!");
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_TRUE(value.lock().poisoned());
}

TEST(Guarded, CleanUseAndCaughtExceptionsLeaveItHealthy) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    EXPECT_FALSE(guard.poisoned());
    *guard += 1;
    // An exception thrown and caught while the guard is held does not pass through it.
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 2);
}

// Takes and releases the lock from a destructor that runs while an exception unwinds: that
// holder did not fail, so the lock must stay healthy.
struct UsesLockWhileUnwinding {
  Guarded<int>& value;
  ~UsesLockWhileUnwinding() {
    auto guard = value.lock();
    *guard = 7;
  }
};

TEST(Guarded, ALockTakenDuringUnwindingIsNotPoisonedByThatException) {
  Guarded<int> value(0);
  try {
    UsesLockWhileUnwinding user{value};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 7);
}

TEST(Guarded, AMovedGuardPoisonsOnlyThroughItsNewHolder) {
  Guarded<int> value(0);
  auto take = [&] { return value.lock(); };
  {
    auto guard = take();  // handed out of a function
    *guard = 3;
  }
  EXPECT_FALSE(value.is_poisoned());
  try {
    auto first = value.lock();
    auto second = std::move(first);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
}

TEST(Guarded, PoisonForTest) {
  Guarded<int> value;
  EXPECT_FALSE(value.is_poisoned());
  value.poison_for_test();
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_TRUE(value.lock().poisoned());
}

TEST(Guarded, HoldersExcludeEachOther) {
  Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto guard = counter.lock();
        const long seen = *guard;
        *guard = seen + 1;  // a read-modify-write that loses counts without the lock
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

}  // namespace
}  // namespace murlo
