#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include <orvcore/guid.h>
#include <orvcore/high_precision_time.h>
#include <orvcore/memory_recycler.h>
#include <orvcore/ref_counted_object.h>
#include <orvcore/trace.h>
#include <orvcore/utf16_string.h>

namespace orvcore::utility {
namespace {

constexpr int kThreads = 4;

template <typename Action>
void OnSeveralThreads(const Action& action) {
  std::array<std::jthread, kThreads> threads;
  for (int index = 0; index < kThreads; ++index) threads[index] = std::jthread(action, index);
}

class Counted : public RefCountedObject {
 public:
  explicit Counted(int& deletions) : mDeletions(deletions) {}
  ~Counted() override {
    ++mDeletions;
    EXPECT_FALSE(TryAddRef());
    intrusive_ptr_add_ref(this);
    intrusive_ptr_release(this);
  }

  void Keep() { mNoDelete = true; }

 private:
  int& mDeletions;
};

TEST(RefCountedObject, TheLastOfManyHoldersDeletesItOnce) {
  int deletions = 0;
  std::vector<boost::intrusive_ptr<Counted>> holders(kThreads, new Counted(deletions));
  OnSeveralThreads([&](int index) {
    EXPECT_TRUE(holders[index]->TryAddRef());
    const boost::intrusive_ptr<Counted> adopted(holders[index].get(), false);
    holders[index].reset();
  });
  EXPECT_EQ(deletions, 1);
}

TEST(RefCountedObject, AKeptObjectOutlivesItsHolders) {
  int deletions = 0;
  Counted object(deletions);
  object.Keep();
  boost::intrusive_ptr<Counted>(&object).reset();
  EXPECT_EQ(deletions, 0);
}

TEST(Guid, IdsFromSeveralThreadsDifferFromOneAnotherAndFromTheEmptyId) {
  constexpr std::size_t kIdsPerThread = 1000;
  std::array<std::array<Guid, kIdsPerThread>, kThreads> ids;
  OnSeveralThreads([&](int index) {
    for (Guid& id : ids[index]) id = Guid::CreateUnique();
  });
  std::set<Guid> distinct{Guid()};
  for (const auto& ofOneThread : ids) distinct.insert(ofOneThread.begin(), ofOneThread.end());
  EXPECT_EQ(distinct.size(), kThreads * kIdsPerThread + 1);
}

TEST(HighPrecisionTime, ADeltaIsTheSameInEitherOrder) {
  const std::uint64_t now = HighPrecisionTime::GetTickCount();
  const std::int64_t nanos = HighPrecisionTime::ConvertToNanos(1000);
  EXPECT_EQ(HighPrecisionTime::AbsoluteHostDeltaToNanos(now, now + 1000), nanos);
  EXPECT_EQ(HighPrecisionTime::AbsoluteHostDeltaToNanos(now + 1000, now), nanos);
}

TEST(MemoryRecycler, BlocksAreAlignedUsableAndNeverHandedOutTwice) {
  OnSeveralThreads([](int index) {
    for (int round = 0; round < 100; ++round) {
      for (const std::size_t bytes : {0, 1, 64, 65, 4097}) {
        std::size_t actual = 0;
        void* const block = MemoryRecycler::Allocate(bytes, actual);
        ASSERT_GE(actual, bytes);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0U);
        std::memset(block, index, actual);
        MemoryRecycler::Recycle(block, actual);
      }
    }
  });
}

TEST(MemoryRecycler, ReusesBlocksUntilTheyArePurged) {
  MemoryRecycler::PurgeBytes(0);
  std::size_t actual = 0;
  std::array<void*, 3> blocks{};
  for (void*& block : blocks) block = MemoryRecycler::Allocate(1000, actual);
  for (void* block : blocks) MemoryRecycler::Recycle(block, actual);
  MemoryRecycler::Recycle(nullptr, actual);

  void* const reused = MemoryRecycler::Allocate(1000, actual);
  EXPECT_THAT(blocks, testing::Contains(reused));
  MemoryRecycler::Recycle(reused, actual);
  EXPECT_EQ(MemoryRecycler::PurgeBytes(1), actual);
  EXPECT_EQ(MemoryRecycler::PurgeBytes(0), 2 * actual);
}

TEST(MemoryRecycler, NeitherHoardsAHugeBlockNorWrapsAnImpossibleSize) {
  MemoryRecycler::PurgeBytes(0);
  std::size_t actual = 0;
  void* const huge = MemoryRecycler::Allocate(std::size_t{100} << 20, actual);
  MemoryRecycler::Recycle(huge, actual);
  EXPECT_EQ(MemoryRecycler::PurgeBytes(0), 0U);
  EXPECT_THROW(MemoryRecycler::Allocate(std::numeric_limits<std::size_t>::max() - 3, actual),
               std::bad_alloc);
}

TEST(AsciiToUTF16, ReplacesWhatIsNotAscii) {
  EXPECT_TRUE(AsciiToUTF16("a\x7F\xE9") == u"a\x7F\xFFFD");
  EXPECT_TRUE(AsciiToUTF16(nullptr).empty());
}

TEST(Trace, NeedsBothASinkAndACategoryAndCountsEveryChange) {
  using namespace debug;
  std::int32_t seenCount = TraceChangeCount();
  const auto changed = [&] {
    return std::exchange(seenCount, TraceChangeCount()) != TraceChangeCount();
  };
  std::string lines;

  EnableTrace("Player", 5);
  EXPECT_TRUE(changed());
  EXPECT_FALSE(TraceEnabled("Player", 5, true));
  Trace("lost");

  SetTraceSink([&](const std::string& line) { lines += line; });
  EXPECT_TRUE(changed());
  EXPECT_TRUE(TraceEnabled("Player", 5, true));
  EXPECT_FALSE(TraceEnabled("Player", 6, true));
  EXPECT_FALSE(TraceEnabled("Player.Process", 5, true));
  OnSeveralThreads([](int) { Trace("x"); });
  EXPECT_EQ(lines, std::string(kThreads, 'x'));

  DisableTrace("Player");
  EXPECT_TRUE(changed());
  EXPECT_FALSE(TraceEnabled("Player", 5, true));
  SetTraceSink({});
}

}  // namespace
}  // namespace orvcore::utility
