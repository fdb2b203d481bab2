// Value lifetime under allocation frames, temp arrays and the heap.
#include <gtest/gtest.h>

#include "host/script/heap.h"
#include "host/sdk/maxscript/maxscript.h"

namespace brimvault::host::script {
namespace {

// A value that reports its destruction.
class Probe : public Value {
 public:
  explicit Probe(bool& destroyed) : Value(&Integer_class), destroyed_(destroyed) {}
  ~Probe() override { destroyed_ = true; }
  void sprin1(CharStream* out) override { out->puts(L"<probe>"); }

 private:
  // Bound to a flag in the test body, which must outlive the probe because the destructor writes
  // to it.
  bool& destroyed_;
};

TEST(ValueLifetime, AFrameKeepsWhatWasMadeInsideUntilItPops) {
  bool destroyed = false;
  push_alloc_frame();
  // The ValuePtr below takes hold and lets go at once, yet the value must survive until the frame
  // pops.
  Value* v = new Probe(destroyed);
  { ValuePtr held(v); }
  EXPECT_FALSE(destroyed);
  pop_alloc_frame();
  EXPECT_TRUE(destroyed);
}

TEST(ValueLifetime, AValueDroppedInsideAFrameLivesUntilTheFramePops) {
  bool destroyed = false;
  globals->set(Name::intern(L"lifetimeProbe"), new Probe(destroyed));
  push_alloc_frame();
  // The probe was made before the frame opened, so it is the removal inside the frame that ties
  // its end to the pop.
  globals->remove(Name::intern(L"lifetimeProbe"));
  EXPECT_FALSE(destroyed);
  pop_alloc_frame();
  EXPECT_TRUE(destroyed);
}

TEST(ValueLifetime, TempArraySlotsAndTheHeapOutliveTheirFrames) {
  bool in_slot = false;
  bool on_heap = false;
  {
    ScopedValueTempArray slots(1);
    push_alloc_frame();
    slots[0] = new Probe(in_slot);
    Value* result = (new Probe(on_heap))->get_heap_ptr();
    pop_alloc_frame();
    EXPECT_FALSE(in_slot);
    EXPECT_FALSE(on_heap);
    EXPECT_EQ(result->tag, &Integer_class);
  }
  // Runs after slots has left its scope, so neither the array nor the heap should keep a probe
  // alive.
  collect_heap();
  EXPECT_TRUE(in_slot);
  EXPECT_TRUE(on_heap);
}

TEST(ValueLifetime, TheHeapLastsUntilTheNextOutermostFrame) {
  bool destroyed = false;
  push_alloc_frame();
  (new Probe(destroyed))->get_heap_ptr();
  // Neither a nested frame nor the outermost pop frees the heap value; the next push from depth
  // zero does.
  push_alloc_frame();
  pop_alloc_frame();
  pop_alloc_frame();
  EXPECT_FALSE(destroyed);
  push_alloc_frame();
  EXPECT_TRUE(destroyed);
  pop_alloc_frame();
}

TEST(ValueLifetime, PopWithoutAFrameIsAnError) {
  // A frame left open by an earlier test would let the pop succeed.
  ASSERT_EQ(open_alloc_frames(), 0);
  EXPECT_THROW(pop_alloc_frame(), RuntimeError);
}

}  // namespace
}  // namespace brimvault::host::script
