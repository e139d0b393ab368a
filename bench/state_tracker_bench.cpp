// Cost of the GL state tracker when a render loop switches between sibling state sets under a
// common pushed chain, the render graph's common case, against the peer an untracked renderer
// is: sending every mode and attribute of the chain and the leaf's set for each leaf. GL calls
// go to counting sinks (no context needed), so the times are the tracker's own bookkeeping and
// the counters show how many GL calls each way makes.
#include <kiv/State>
#include <kiv/StateAttribute>
#include <kiv/StateSet>
#include <kiv/Uniform>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

long g_attributeApplies = 0;

class CountedAttribute : public kiv::StateAttribute
{
    public:
        CountedAttribute() : _value(0) {}
        explicit CountedAttribute(int value) : _value(value) {}
        CountedAttribute(const CountedAttribute& rhs, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::StateAttribute(rhs, copyop), _value(rhs._value) {}
        META_StateAttribute(bench, CountedAttribute, POLYGONMODE)
        int compare(const kiv::StateAttribute& sa) const override
        {
            COMPARE_StateAttribute_Types(CountedAttribute, sa)
            COMPARE_StateAttribute_Parameter(_value)
            return 0;
        }
        void apply(kiv::State&) const override { ++g_attributeApplies; }

    protected:
        ~CountedAttribute() override {}
        int _value;
};

class SinkState : public kiv::State
{
    public:
        long modeCalls = 0;
        long uniformCalls = 0;

        /** Makes the tracker send uniforms, as with a program current; the pointer is never
          * dereferenced (issueUniform below only counts). */
        void pretendProgramIsCurrent()
        {
            static char storage;
            setLastAppliedProgramObject(reinterpret_cast<const kiv::Program::PerContextProgram*>(&storage));
        }

        // The peer's way: send a set's contents without looking at what GL holds.
        void sendAll(const kiv::StateSet& ss)
        {
            for (const auto& m : ss.getModeList()) issueMode(m.first, (m.second & kiv::StateAttribute::ON) != 0);
            for (const auto& a : ss.getAttributeList()) issueAttribute(*a.second.first);
        }

    protected:
        ~SinkState() override {}
        void issueMode(kiv::StateAttribute::GLMode, bool) override { ++modeCalls; }
        void issueUniform(const kiv::Uniform&) override { ++uniformCalls; }
};

// A chain of `depth` sets (4 modes and 1 attribute each, no two alike) and `leaves` sibling
// leaf sets that each change 2 modes and the attribute.
struct Scene
{
    std::vector<kiv::ref_ptr<kiv::StateSet> > chain;
    std::vector<kiv::ref_ptr<kiv::StateSet> > leaves;

    Scene(int depth, int leafCount)
    {
        for (int d = 0; d < depth; ++d)
        {
            kiv::StateSet* ss = new kiv::StateSet;
            for (int m = 0; m < 4; ++m) ss->setMode(0x4000 + d * 8 + m, kiv::StateAttribute::ON);
            ss->setAttribute(new CountedAttribute(d));
            chain.push_back(ss);
        }
        for (int l = 0; l < leafCount; ++l)
        {
            kiv::StateSet* ss = new kiv::StateSet;
            ss->setMode(0x4000, (l & 1) ? kiv::StateAttribute::OFF : kiv::StateAttribute::ON);
            ss->setMode(0x5000, kiv::StateAttribute::ON);
            ss->setAttribute(new CountedAttribute(100 + l));
            leaves.push_back(ss);
        }
    }
};

void BM_TrackerSiblingSwitch(benchmark::State& bm)
{
    Scene scene(static_cast<int>(bm.range(0)), 256);
    kiv::ref_ptr<SinkState> state = new SinkState;
    for (auto& ss : scene.chain) state->pushStateSet(ss.get());
    g_attributeApplies = 0;
    long frames = 0;
    for (auto _ : bm)
    {
        for (auto& leaf : scene.leaves) state->apply(leaf.get());
        ++frames;
    }
    // Each leaf changes its attribute and flips one mode relative to the previous leaf: two GL
    // calls per leaf, plus the chain's own state once.
    const double callsPerLeaf = double(state->modeCalls + g_attributeApplies) / double(frames * scene.leaves.size());
    if (callsPerLeaf > 2.0 + double(scene.chain.size() * 5 + 2) / double(frames * scene.leaves.size()))
        bm.SkipWithError("the tracker sent more GL calls than the state changes need");
    bm.counters["gl_calls_per_leaf"] = callsPerLeaf;
    bm.SetItemsProcessed(frames * static_cast<long>(scene.leaves.size()));
}
BENCHMARK(BM_TrackerSiblingSwitch)->Arg(1)->Arg(4)->Arg(16);

void BM_UntrackedSiblingSwitch(benchmark::State& bm)
{
    Scene scene(static_cast<int>(bm.range(0)), 256);
    kiv::ref_ptr<SinkState> state = new SinkState;
    g_attributeApplies = 0;
    long frames = 0;
    for (auto _ : bm)
    {
        for (auto& leaf : scene.leaves)
        {
            for (auto& ss : scene.chain) state->sendAll(*ss);
            state->sendAll(*leaf);
        }
        ++frames;
    }
    const double callsPerLeaf = double(state->modeCalls + g_attributeApplies) / double(frames * scene.leaves.size());
    if (callsPerLeaf != double(scene.chain.size() * 5 + 3)) bm.SkipWithError("unexpected call count");
    bm.counters["gl_calls_per_leaf"] = callsPerLeaf;
    bm.SetItemsProcessed(frames * static_cast<long>(scene.leaves.size()));
}
BENCHMARK(BM_UntrackedSiblingSwitch)->Arg(1)->Arg(4)->Arg(16);

// The sibling switch of BM_TrackerSiblingSwitch (chain of 4) after the tracker has met
// range(0) other modes, attributes and uniform names in sets pushed and popped once: the cost
// per leaf must not grow with what the tracker has seen.
void BM_TrackerSiblingSwitchAfterManyRecords(benchmark::State& bm)
{
    const int seen = static_cast<int>(bm.range(0));
    Scene scene(4, 256);
    kiv::ref_ptr<SinkState> state = new SinkState;
    state->pretendProgramIsCurrent();
    for (int i = 0; i < seen; ++i)
    {
        kiv::ref_ptr<kiv::StateSet> once = new kiv::StateSet;
        once->setMode(0x10000 + i, kiv::StateAttribute::ON);
        once->addUniform(new kiv::Uniform(("seen" + std::to_string(i)).c_str(), 1.0f));
        state->pushStateSet(once.get());
        state->apply();
        state->popStateSet();
    }
    state->apply();
    for (auto& ss : scene.chain) state->pushStateSet(ss.get());
    state->modeCalls = 0;
    state->uniformCalls = 0;
    g_attributeApplies = 0;
    long frames = 0;
    for (auto _ : bm)
    {
        for (auto& leaf : scene.leaves) state->apply(leaf.get());
        ++frames;
    }
    const double callsPerLeaf = double(state->modeCalls + g_attributeApplies + state->uniformCalls) /
                                double(frames * scene.leaves.size());
    if (callsPerLeaf > 2.0 + double(scene.chain.size() * 5 + 2) / double(frames * scene.leaves.size()))
        bm.SkipWithError("the tracker sent more GL calls than the state changes need");
    bm.counters["gl_calls_per_leaf"] = callsPerLeaf;
    bm.SetItemsProcessed(frames * static_cast<long>(scene.leaves.size()));
}
BENCHMARK(BM_TrackerSiblingSwitchAfterManyRecords)->Arg(0)->Arg(1000)->Arg(10000);

// Sibling switches under a chain holding range(0) uniforms, each leaf bringing one uniform of
// its own, with a program current: one uniform call per leaf, whatever the chain holds.
void BM_TrackerUniformSiblingSwitch(benchmark::State& bm)
{
    const int chainUniforms = static_cast<int>(bm.range(0));
    kiv::ref_ptr<kiv::StateSet> root = new kiv::StateSet;
    for (int u = 0; u < chainUniforms; ++u) root->addUniform(new kiv::Uniform(("chain" + std::to_string(u)).c_str(), float(u)));
    std::vector<kiv::ref_ptr<kiv::StateSet> > leaves;
    for (int l = 0; l < 256; ++l)
    {
        kiv::StateSet* ss = new kiv::StateSet;
        ss->addUniform(new kiv::Uniform("tint", float(l)));
        leaves.push_back(ss);
    }
    kiv::ref_ptr<SinkState> state = new SinkState;
    state->pretendProgramIsCurrent();
    state->pushStateSet(root.get());
    state->apply();
    state->uniformCalls = 0;
    long frames = 0;
    for (auto _ : bm)
    {
        for (auto& leaf : leaves) state->apply(leaf.get());
        ++frames;
    }
    const double callsPerLeaf = double(state->uniformCalls) / double(frames * leaves.size());
    if (callsPerLeaf != 1.0) bm.SkipWithError("the tracker sent uniforms that did not change");
    bm.counters["uniform_calls_per_leaf"] = callsPerLeaf;
    bm.SetItemsProcessed(frames * static_cast<long>(leaves.size()));
}
BENCHMARK(BM_TrackerUniformSiblingSwitch)->Arg(1)->Arg(16)->Arg(64);

// Push and pop of a chain, as moveStateGraph does between distant leaves.
void BM_TrackerPushPopChain(benchmark::State& bm)
{
    Scene scene(static_cast<int>(bm.range(0)), 1);
    kiv::ref_ptr<SinkState> state = new SinkState;
    for (auto _ : bm)
    {
        for (auto& ss : scene.chain) state->pushStateSet(ss.get());
        state->apply(scene.leaves[0].get());
        state->popAllStateSets();
        state->apply();
    }
    if (state->getStateSetStackSize() != 0) bm.SkipWithError("stack not empty");
    bm.SetItemsProcessed(bm.iterations() * static_cast<long>(scene.chain.size()));
}
BENCHMARK(BM_TrackerPushPopChain)->Arg(4)->Arg(16);

}
