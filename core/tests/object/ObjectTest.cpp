/*
 * Checks the lifetime rules of reference-counted objects and what a clone takes over from its
 * original. Tracked raises a counter owned by the test when it is destroyed, so a test can tell
 * whether and when an object went. The pointer tests follow one object through owning and
 * observing pointers, including a race between two threads. The later tests cover cloning, default
 * values and the ban on copying an ObserverSet.
 */
#include <kiv/Object>
#include <kiv/observer_ptr>
#include <kiv/ref_ptr>

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Counts destructions so the tests can see exactly when an object goes.
class Tracked : public kiv::Object
{
    public:
        // Without a counter the object still works but reports nothing, which suits tests that
        // only look at pointers or copied values.
        Tracked(int* deleted = nullptr) : _deleted(deleted) {}
        Tracked(const Tracked& t, const kiv::CopyOp& copyop = kiv::CopyOp::SHALLOW_COPY)
            : kiv::Object(t, copyop), _deleted(t._deleted) {}
        META_Object(kivtest, Tracked)

    protected:
        // Protected, so a Tracked cannot live on the stack or be deleted directly by a test; it
        // goes through its reference count.
        ~Tracked() override { if (_deleted) ++*_deleted; }

    private:
        int* _deleted;
};

TEST(RefPtr, CountsHoldersAndDeletesWithTheLast)
{
    int deleted = 0;
    kiv::ref_ptr<Tracked> a = new Tracked(&deleted);
    EXPECT_EQ(a->referenceCount(), 1);
    {
        kiv::ref_ptr<Tracked> b = a;
        // A pointer to the base class shares the same count, so a, b and c make three holders.
        kiv::ref_ptr<kiv::Object> c = b;
        EXPECT_EQ(a->referenceCount(), 3);
    }
    EXPECT_EQ(a->referenceCount(), 1);
    a = nullptr;
    EXPECT_EQ(deleted, 1);
}

TEST(RefPtr, ReleaseGivesUpTheReferenceWithoutDeleting)
{
    int deleted = 0;
    kiv::ref_ptr<Tracked> a = new Tracked(&deleted);
    // After release() the object has a count of 0 and no owner. It must be handed to a ref_ptr
    // again, as below, or it is never deleted.
    Tracked* raw = a.release();
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(raw->referenceCount(), 0);
    kiv::ref_ptr<Tracked> again = raw;
    again = nullptr;
    EXPECT_EQ(deleted, 1);
}

TEST(RefPtr, SelfAssignmentThroughOwnedObjectStaysValid)
{
    kiv::ref_ptr<Tracked> a = new Tracked;
    Tracked* raw = a.get();
    // The new reference has to be taken before the old one is dropped. The other way round, the
    // count would go from 1 to 0 and delete the object being assigned.
    a = raw;
    ASSERT_TRUE(a.valid());
    EXPECT_EQ(a->referenceCount(), 1);
}

TEST(ObserverPtr, BecomesNullWhenTheObjectIsDeleted)
{
    kiv::ref_ptr<Tracked> owner = new Tracked;
    kiv::observer_ptr<Tracked> watcher = owner.get();
    EXPECT_EQ(watcher.get(), owner.get());
    EXPECT_EQ(owner->referenceCount(), 1) << "observing must not add a reference";

    kiv::ref_ptr<Tracked> locked = watcher.lock();
    EXPECT_EQ(locked.get(), owner.get());
    EXPECT_EQ(owner->referenceCount(), 2);
    // The locked pointer is an owner too. If it were kept, the object would outlive the reset of
    // owner below.
    locked = nullptr;

    owner = nullptr;
    EXPECT_EQ(watcher.get(), nullptr);
    EXPECT_FALSE(watcher.valid());
    EXPECT_FALSE(watcher.lock().valid());
}

TEST(ObserverPtr, LockRacesWithTheLastUnrefSafely)
{
    // Either lock() wins and keeps the object alive, or it sees it gone; never a dangling ref.
    for (int round = 0; round < 200; ++round)
    {
        kiv::ref_ptr<Tracked> owner = new Tracked;
        kiv::observer_ptr<Tracked> watcher = owner.get();
        // Until the join, only this thread touches owner, while the test's own thread works
        // through the watcher.
        std::thread releaser([&owner] { owner = nullptr; });
        kiv::ref_ptr<Tracked> locked = watcher.lock();
        releaser.join();
        // After the join owner has let go, so a successful lock must be the sole holder.
        if (locked.valid()) { EXPECT_EQ(locked->referenceCount(), 1); }
        locked = nullptr;
        EXPECT_FALSE(watcher.valid());
    }
}

TEST(Object, CopyKeepsNameVarianceAndUserData)
{
    kiv::ref_ptr<Tracked> original = new Tracked;
    original->setName("lamp");
    original->setDataVariance(kiv::Object::STATIC);
    kiv::ref_ptr<Tracked> data = new Tracked;
    original->setUserData(data.get());

    kiv::ref_ptr<Tracked> shallow = kiv::clone(original.get());
    EXPECT_EQ(shallow->getName(), "lamp");
    EXPECT_EQ(shallow->getDataVariance(), kiv::Object::STATIC);
    EXPECT_EQ(shallow->getUserData(), data.get());
    EXPECT_EQ(shallow->referenceCount(), 1);
    EXPECT_STREQ(shallow->className(), "Tracked");

    // A shallow copy shares the user data object, while DEEP_COPY_ALL clones it, so the pointer
    // must differ and not be null.
    kiv::ref_ptr<Tracked> deep = kiv::clone(original.get(), kiv::CopyOp(kiv::CopyOp::DEEP_COPY_ALL));
    ASSERT_NE(deep->getUserData(), nullptr);
    EXPECT_NE(deep->getUserData(), data.get());
}

TEST(Object, DefaultDataVarianceIsUnspecified)
{
    kiv::ref_ptr<Tracked> t = new Tracked;
    EXPECT_EQ(t->getDataVariance(), kiv::Object::UNSPECIFIED);
    // Pins the numeric values, so that reordering the enumeration does not go unnoticed.
    EXPECT_EQ(kiv::Object::DYNAMIC, 0);
    EXPECT_EQ(kiv::Object::STATIC, 1);
}

}

// An observer set is the one weak link of its object: copies would share, and free twice, its
// state.
TEST(ObserverSet, CannotBeCopied)
{
    // These are compile-time facts, but testing them at run time turns a mistake into a failed
    // test instead of a failed build.
    EXPECT_FALSE(std::is_copy_constructible<kiv::ObserverSet>::value);
    EXPECT_FALSE(std::is_copy_assignable<kiv::ObserverSet>::value);
}
