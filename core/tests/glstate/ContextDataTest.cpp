// Per-context storage and context ids without GL: slots are made on first use and never move
// (not even while other threads add slots for other ids), slots of an id whose GL data was
// discarded are forgotten, and freed ids are handed out again, smallest first.
#include <kiv/ContextData>
#include <kiv/GLObjects>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Value
{
    int number = -1;
    std::string text;
};

}

TEST(PerContextBuffer, SlotsAreMadeOnFirstUseAndVisitedInIdOrder)
{
    kiv::PerContextBuffer<Value> buffer;
    EXPECT_EQ(buffer.find(0), nullptr);
    EXPECT_EQ(buffer.find(4242), nullptr);

    const unsigned int ids[] = {4242, 2, 9, 0, 300};
    for (unsigned int id : ids) buffer[id].number = static_cast<int>(id);
    std::vector<unsigned int> visited;
    buffer.forEach([&visited](unsigned int id, Value& value)
    {
        EXPECT_EQ(value.number, static_cast<int>(id));
        visited.push_back(id);
    });
    EXPECT_EQ(visited, (std::vector<unsigned int>{0, 2, 9, 300, 4242}));

    buffer.reset(9);
    EXPECT_EQ(buffer.find(9), nullptr);
    EXPECT_EQ(buffer[9].number, -1) << "a reset slot starts afresh";
    buffer.clear();
    visited.clear();
    buffer.forEach([&visited](unsigned int id, Value&) { visited.push_back(id); });
    EXPECT_TRUE(visited.empty());

    // A copy holds no slots of its own: GL objects belong to the object that made them.
    buffer[1].number = 1;
    kiv::PerContextBuffer<Value> copy(buffer);
    EXPECT_EQ(copy.find(1), nullptr);
}

// Threads, each drawing "its context", make and use their slots at once; every slot stays
// where it was first made.
TEST(PerContextBuffer, SlotsNeverMoveWhileOtherThreadsAddTheirs)
{
    kiv::PerContextBuffer<Value> buffer;
    const unsigned int kThreads = 4;
    const unsigned int kIdsPerThread = 300;
    std::vector<std::vector<Value*>> addresses(kThreads);
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&buffer, &addresses, t]()
        {
            for (unsigned int i = 0; i < kIdsPerThread; ++i)
            {
                const unsigned int id = i * kThreads + t;
                Value& value = buffer[id];
                value.number = static_cast<int>(id);
                value.text = std::to_string(id);
                addresses[t].push_back(&value);
            }
            for (unsigned int i = 0; i < kIdsPerThread; ++i)
            {
                const unsigned int id = i * kThreads + t;
                if (&buffer[id] != addresses[t][i] || buffer[id].text != std::to_string(id))
                    ADD_FAILURE() << "slot " << id << " moved or changed";
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    unsigned int count = 0;
    buffer.forEach([&count](unsigned int id, Value& value) { EXPECT_EQ(value.number, static_cast<int>(id)); ++count; });
    EXPECT_EQ(count, kThreads * kIdsPerThread);
}

TEST(ContextIDs, FreedIdsComeBackAndTheirSlotsAreForgotten)
{
    const unsigned int a = kiv::createContextID();
    const unsigned int b = kiv::createContextID();
    const unsigned int c = kiv::createContextID();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_GE(kiv::getMaxContextIDCreated(), c);

    kiv::PerContextBuffer<Value> buffer;
    buffer[b].number = 7;
    kiv::scheduleGLObjectForDeletion(b, kiv::GLObjectKind::TEXTURE, 99);
    const unsigned int generation = kiv::getContextGeneration(b);

    kiv::retainContextID(b);
    kiv::releaseContextID(b);
    EXPECT_EQ(kiv::getContextIDUsageCount(b), 1u) << "still used by its first holder";
    EXPECT_EQ(kiv::getContextGeneration(b), generation);
    ASSERT_NE(buffer.find(b), nullptr);

    kiv::releaseContextID(b);
    EXPECT_EQ(kiv::getContextIDUsageCount(b), 0u);
    EXPECT_NE(kiv::getContextGeneration(b), generation);
    EXPECT_EQ(kiv::getNumGLObjectsScheduledForDeletion(b), 0u) << "the queue went with the id's GL objects";
    EXPECT_EQ(buffer.find(b), nullptr) << "a slot of a context that is gone was kept";
    EXPECT_EQ(buffer[b].number, -1);

    EXPECT_EQ(kiv::createContextID(), b) << "the smallest free id is handed out again";
    for (unsigned int id : {a, b, c}) kiv::releaseContextID(id);
}
