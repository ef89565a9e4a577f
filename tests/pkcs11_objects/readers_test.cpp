// Reader slots: a snapshot waits for the readers inside when it was taken,
// not for readers that came later, and a writer waits only for readers that
// name its object.
#include "objects/readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// A reader on a thread of its own, stepped from the test.
class Reader {
 public:
  explicit Reader(const void *named) : named_(named) {
    thread_ = std::thread([this] {
      for (;;) {
        int step = WaitStep();
        if (step == kQuit) return;
        if (step == kEnter) {
          entered_ = ReadersEnter();
          if (named_ != nullptr) ReadersName(named_);
        } else {
          ReadersLeave();
        }
        done_.store(step);
      }
    });
  }
  ~Reader() {
    Step(kQuit);
    thread_.join();
  }
  bool Enter() {
    Step(kEnter);
    return entered_;
  }
  void Leave() { Step(kLeave); }

 private:
  static constexpr int kEnter = 1, kLeave = 2, kQuit = 3;
  int WaitStep() {
    int step;
    while ((step = step_.exchange(0)) == 0) std::this_thread::yield();
    return step;
  }
  void Step(int step) {
    done_.store(0);
    step_.store(step);
    if (step == kQuit) return;
    while (done_.load() != step) std::this_thread::yield();
  }
  const void *named_;
  std::atomic<int> step_{0}, done_{0};
  bool entered_ = false;
  std::thread thread_;
};

TEST(Readers, SnapshotWaitsOnlyForReadersInsideWhenItWasTaken) {
  Reader reader(nullptr);
  ReadersSnapshot empty;
  EXPECT_FALSE(ReadersTake(&empty));
  EXPECT_TRUE(ReadersPassed(empty));

  ASSERT_TRUE(reader.Enter());
  ReadersSnapshot seen;
  EXPECT_TRUE(ReadersTake(&seen));
  EXPECT_FALSE(ReadersPassed(seen));
  reader.Leave();
  EXPECT_TRUE(ReadersPassed(seen));
  ASSERT_TRUE(reader.Enter());  // a new read: not one the snapshot waits for
  EXPECT_TRUE(ReadersPassed(seen));
  reader.Leave();
}

TEST(Readers, EnteringTwiceIsRefusedAndLeavesOneCount) {
  ASSERT_TRUE(ReadersEnter());
  EXPECT_TRUE(ReadersInside());
  EXPECT_FALSE(ReadersEnter());
  ReadersLeave();
  EXPECT_FALSE(ReadersInside());
  ReadersSnapshot seen;
  EXPECT_FALSE(ReadersTake(&seen));
}

TEST(Readers, WriterWaitsForTheReaderThatNamesItsObjectAlone) {
  int mine = 0, other = 0;
  Reader of_other(&other);
  ASSERT_TRUE(of_other.Enter());
  ReadersAwaitNamed(&mine);  // returns at once: nobody reads this one

  Reader of_mine(&mine);
  ASSERT_TRUE(of_mine.Enter());
  auto writer = std::async(std::launch::async, [&] { ReadersAwaitNamed(&mine); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  of_mine.Leave();
  writer.get();
  of_other.Leave();
}

}  // namespace
