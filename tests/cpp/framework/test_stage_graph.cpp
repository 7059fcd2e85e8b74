/*
 * Exercises the stage graph. A Source publishes an image to its registered listeners; each Input
 * marks itself complete, and its owning Stage runs once all of that stage's inputs are complete,
 * publishing its own output onward in the same depth-first walk. The test stage SumStage sums the
 * first pixel of its inputs and appends its name to the shared g_order, which the fixture clears
 * before each test, so tests can read back which stages ran and in what order. Further tests cover
 * listener and input capacities, type checks on registration, teardown order, name truncation, the
 * global stage table and Image allocation.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "support/LogCapture.h"

namespace {

using U16Image = Image<unsigned short>;

// Names of stages in the order their action ran. It is shared by every SumStage.
std::vector<std::string> g_order;

std::shared_ptr<U16Image> makeImage(unsigned short v, size_t w = 4, size_t h = 2) {
    auto img = U16Image::create(w, h);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = v;
    return img;
}

// Sets the source's output, starts the walk and returns the result of notifyListeners.
int publish(Source<U16Image>& src, std::shared_ptr<U16Image> img) {
    src.output = std::move(img);
    return src.notifyListeners();
}

// Adds the values of its inputs; records each run; returns a scripted result.
class SumStage : public Stage<U16Image> {
public:
    SumStage(const char* name, int inputs) : Stage<U16Image>(name) {
        for (int i = 0; i < inputs; ++i) {
            in.push_back(std::make_unique<Input<U16Image>>(this));
            registerInput(in.back().get());
        }
    }
    // The stage records its name before checking result, so a failing stage still appears in
    // g_order. A nonzero result returns before output is set, so nothing is published downstream.
    // The unsigned sum is cut to 16 bits.
    int action() override {
        g_order.push_back(getName());
        std::shared_ptr<U16Image> first;
        unsigned sum = 0;
        for (auto& input : in) {
            auto v = input->value();
            if (!first) first = v;
            sum += v->data[0];
        }
        if (result != 0) return result;
        output = makeImage(static_cast<unsigned short>(sum), first->width, first->height);
        return 0;
    }
    std::vector<std::unique_ptr<Input<U16Image>>> in;
    int result = 0;
};

class StageGraph : public ::testing::Test {
protected:
    void SetUp() override { g_order.clear(); }
};

// Expects depth-first order: A's own listeners A1 and A2 run before the source's next listener, B.
TEST_F(StageGraph, PropagatesDepthFirstInRegistrationOrder) {
    Source<U16Image> src;
    SumStage a("A", 1), b("B", 1), a1("A1", 1), a2("A2", 1);
    a.in[0]->registerDependency(&src);
    b.in[0]->registerDependency(&src);
    a1.in[0]->registerDependency(&a);
    a2.in[0]->registerDependency(&a);
    EXPECT_EQ(publish(src, makeImage(1)), 0);
    EXPECT_EQ(g_order, (std::vector<std::string>{"A", "A1", "A2", "B"}));
}

TEST_F(StageGraph, MultiInputStageRunsOnceAfterLastDeliveryAndConsumesInputs) {
    Source<U16Image> s1, s2;
    SumStage sum("Sum", 2);
    sum.in[0]->registerDependency(&s1);
    sum.in[1]->registerDependency(&s2);
    Sink<U16Image> out;
    out.registerDependency(&sum);

    // After only s1 has delivered, Sum's first input is complete but the stage does not run.
    publish(s1, makeImage(3));
    EXPECT_TRUE(g_order.empty());
    EXPECT_TRUE(sum.in[0]->complete);
    publish(s2, makeImage(4));
    EXPECT_EQ(g_order.size(), 1u);
    // Running consumes both inputs, so both start incomplete again.
    EXPECT_FALSE(sum.in[0]->complete);
    EXPECT_FALSE(sum.in[1]->complete);
    ASSERT_TRUE(out.peek());
    EXPECT_EQ(out.peek()->data[0], 7);
    EXPECT_EQ(sum.runCount, 1u);
    // A second delivery on one input alone does not run the stage.
    publish(s1, makeImage(1));
    EXPECT_EQ(g_order.size(), 1u);
}

// Persistent inputs keep their last value. Once both hold one, each delivery reruns the stage,
// giving 11, 12 and 22 over three runs.
TEST_F(StageGraph, PersistentInputsRerunWhenEitherInputChanges) {
    Source<U16Image> s1, s2;
    SumStage sum("Sum", 2);
    sum.in[0]->persistent = true;
    sum.in[1]->persistent = true;
    sum.in[0]->registerDependency(&s1);
    sum.in[1]->registerDependency(&s2);
    Sink<U16Image> out;
    out.registerDependency(&sum);

    publish(s1, makeImage(1));
    EXPECT_EQ(sum.runCount, 0u);
    publish(s2, makeImage(10));
    publish(s1, makeImage(2));
    publish(s2, makeImage(20));
    EXPECT_EQ(sum.runCount, 3u);
    EXPECT_EQ(out.peek()->data[0], 22);
}

TEST_F(StageGraph, ActionResultsControlPublishing) {
    struct Case {
        int result;
        bool downstreamRuns;
    };
    // The source's walk returns 0 even when the stage reports 1 or -22. Only result 0 sets an
    // output, and only then does After run.
    for (const Case c : {Case{0, true}, Case{1, false}, Case{-22, false}}) {
        g_order.clear();
        Source<U16Image> src;
        SumStage s("S", 1), after("After", 1);
        s.result = c.result;
        s.in[0]->registerDependency(&src);
        after.in[0]->registerDependency(&s);
        EXPECT_EQ(publish(src, makeImage(1)), 0) << c.result;
        EXPECT_EQ(g_order.size(), c.downstreamRuns ? 2u : 1u) << c.result;
    }
}

TEST_F(StageGraph, FailingStageDoesNotStopItsSiblings) {
    Source<U16Image> src;
    // B fails, so BChild does not run, but C after it still does, and publish returns 0.
    SumStage a("A", 1), b("B", 1), c("C", 1), bChild("BChild", 1);
    b.result = -22;
    for (auto* s : {&a, &b, &c}) s->in[0]->registerDependency(&src);
    bChild.in[0]->registerDependency(&b);
    EXPECT_EQ(publish(src, makeImage(1)), 0);
    EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(StageGraph, EmptyOutputStopsThePublishingWalk) {
    Source<U16Image> src;
    SumStage a("A", 1), b("B", 1);
    a.in[0]->registerDependency(&src);
    b.in[0]->registerDependency(&src);
    // With no output set, notifyListeners returns -1 before any listener runs.
    EXPECT_EQ(src.notifyListeners(), -1);
    EXPECT_TRUE(g_order.empty());
}

TEST_F(StageGraph, InputWithoutStageReportsInvalid) {
    Source<U16Image> src;
    Input<U16Image> orphan(nullptr);
    orphan.registerDependency(&src);
    // An input whose stage pointer is null makes the walk return -22.
    EXPECT_EQ(publish(src, makeImage(1)), -22);
}

TEST_F(StageGraph, StageWithoutInputsIsComplete) {
    SumStage s("Lonely", 0);
    EXPECT_TRUE(s.isComplete());
    s.result = 1;
    // A stage with no inputs runs on notify, and notify returns 0 although the action returned 1.
    // Result 1 also makes action return before it builds an output.
    EXPECT_EQ(s.notify(), 0);
    EXPECT_EQ(s.runCount, 1u);
}

TEST_F(StageGraph, SourceDropsItsReferenceAfterPublishing) {
    Source<U16Image> src;
    Sink<U16Image> sink;
    sink.registerDependency(&src);
    auto img = makeImage(5);
    std::weak_ptr<U16Image> weak = img;
    publish(src, std::move(img));
    // Publishing resets output, so the source keeps no reference to the image it sent.
    EXPECT_FALSE(src.output);
    EXPECT_EQ(weak.use_count(), 1);  // the sink holds the only reference
    EXPECT_TRUE(sink.complete);
}

TEST_F(StageGraph, UnregisterKeepsOrderAndRegisterDependencyMoves) {
    Source<U16Image> src, other;
    Sink<U16Image> s1, s2, s3;
    for (auto* s : {&s1, &s2, &s3}) s->registerDependency(&src);
    // Removal shifts later listeners down in their order, nulls the freed last slot, and clears
    // the removed sink's source pointer.
    src.unregisterListener(&s2);
    ASSERT_EQ(src.listenerCount, 2u);
    EXPECT_EQ(src.listeners[0], &s1);
    EXPECT_EQ(src.listeners[1], &s3);
    EXPECT_EQ(src.listeners[2], nullptr);
    EXPECT_EQ(s2.source, nullptr);
    src.unregisterListener(&s2);  // not registered: no change
    EXPECT_EQ(src.listenerCount, 2u);

    // Registering with another source first unregisters from the old one.
    s1.registerDependency(&other);
    EXPECT_EQ(s1.source, &other);
    EXPECT_EQ(src.listenerCount, 1u);
    EXPECT_EQ(other.listenerCount, 1u);
}

TEST_F(StageGraph, CapacityLimitsAreRefusedWithAnError) {
    LogCapture log;
    Source<U16Image> src;
    std::vector<std::unique_ptr<Sink<U16Image>>> sinks;
    // Eleven sinks meet a limit of ten: the eleventh is refused, an error is logged, and it is
    // left without a source.
    for (int i = 0; i < 11; ++i) {
        sinks.push_back(std::make_unique<Sink<U16Image>>());
        sinks.back()->registerDependency(&src);
    }
    EXPECT_EQ(src.listenerCount, 10u);
    EXPECT_EQ(sinks[10]->source, nullptr);
    EXPECT_TRUE(log.contains("Too many listeners", tpx::platform::ERROR));

    SumStage many("Many", 20);
    Input<U16Image> extra(&many);
    // Twenty inputs fill the stage, so a twenty-first registration returns -1.
    EXPECT_EQ(many.registerInput(&extra), -1);
    EXPECT_EQ(many.inputCount, 20u);
}

TEST_F(StageGraph, MismatchedValueTypeIsRefused) {
    LogCapture log;
    Source<Image<short>> src;
    Sink<U16Image> sink;
    // The value types differ, so registration is refused and neither side records the link.
    sink.registerDependency(&src);
    EXPECT_EQ(sink.source, nullptr);
    EXPECT_EQ(src.listenerCount, 0u);
}

TEST_F(StageGraph, TeardownInAnyOrderIsSafe) {
    auto src = std::make_unique<Source<U16Image>>();
    auto stage = std::make_unique<SumStage>("S", 1);
    auto sink = std::make_unique<Sink<U16Image>>();
    stage->in[0]->registerDependency(src.get());
    sink->registerDependency(stage.get());
    src.reset();  // source first: listeners are detached
    EXPECT_EQ(stage->in[0]->source, nullptr);
    sink.reset();  // sink before its source: unregisters
    EXPECT_EQ(stage->listenerCount, 0u);
    stage.reset();
}

TEST_F(StageGraph, NamesAreCutTo31Characters) {
    // 40 characters are cut to the first 31, and a null name reads back as Unknown.
    SumStage s("0123456789012345678901234567890123456789", 0);
    EXPECT_EQ(std::string(s.getName()), "0123456789012345678901234567890");
    SumStage unnamed(nullptr, 0);
    EXPECT_STREQ(unnamed.getName(), "Unknown");
}

TEST_F(StageGraph, RegistryFullAndFreedSlots) {
    LogCapture log;
    size_t live = 0;
    // Counts slots held by stages already alive, so the loop fills exactly the rest of the table.
    for (auto* slot : StageBase::stageTable) live += slot != nullptr;
    std::vector<std::unique_ptr<SumStage>> stages;
    for (size_t i = live; i < StageBase::kTableSize; ++i) stages.push_back(std::make_unique<SumStage>("x", 0));
    const uint64_t idBefore = StageBase::id_count;
    // One stage past the table still takes the next id, but it is logged and not stored in any
    // slot.
    SumStage overflow("overflow", 0);
    EXPECT_EQ(overflow.id, idBefore);
    EXPECT_EQ(StageBase::id_count, idBefore + 1);
    EXPECT_TRUE(log.contains("StageBase: Too many stages! Maximum is 1024.", tpx::platform::ERROR));
    for (auto* slot : StageBase::stageTable) EXPECT_NE(slot, &overflow);

    StageBase* freed = stages.front().get();
    size_t freedSlot = 0;
    while (StageBase::stageTable[freedSlot] != freed) ++freedSlot;
    // Destroying a stage frees its slot, and the next stage created takes that slot.
    stages.erase(stages.begin());
    SumStage next("next", 0);
    EXPECT_EQ(StageBase::stageTable[freedSlot], &next);
}

// Expects 640 x 480 floats with 16-byte aligned data, an empty 0 x 0 image, and std::bad_alloc
// when the requested size overflows.
TEST(ImageTest, AllocationThroughVideoBufferAndOverflowRejected) {
    auto img = Image<float>::create(640, 480);
    EXPECT_EQ(img->pixelCount(), 640u * 480u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(img->data) % 16, 0u);
    auto empty = Image<unsigned short>::create(0, 0);
    EXPECT_EQ(empty->pixelCount(), 0u);
    EXPECT_THROW(Image<unsigned short>::create(SIZE_MAX / 2, 4), std::bad_alloc);
}

}  // namespace
