// Spatial grouping: wide groups (and geodes with many drawables) are split into up to eight
// cells by the centres of their children, recursively, so that culling can reject whole
// regions at once.

#include <kivUtil/Optimizer>

#include <kiv/BoundingBox>
#include <kiv/Geode>
#include <kiv/Group>
#include <kiv/Notify>
#include <kiv/Transform>

#include <typeinfo>
#include <utility>
#include <vector>

namespace kivUtil {

namespace {

/** Decides along which axes the box of centres is long enough to be cut in two. */
void chooseAxes(const kiv::BoundingBox& bb, bool& xAxis, bool& yAxis, bool& zAxis)
{
    // With radius() as half the box's diagonal, a 10 x 10 x 1 box has a radius of about 7.09 and a
    // threshold of about 4.96, so x and y are cut and z is not. A cube is cut on all three axes.
    // If all centres coincide, each test is 0 > 0 and no axis is chosen, which is how callers
    // learn that division is pointless.
    const float divide_distance = bb.radius() * 0.7f;
    xAxis = (bb.xMax() - bb.xMin()) > divide_distance;
    yAxis = (bb.yMax() - bb.yMin()) > divide_distance;
    zAxis = (bb.zMax() - bb.zMin()) > divide_distance;
}

} // namespace

Optimizer::SpatializeGroupsVisitor::SpatializeGroupsVisitor(Optimizer* optimizer)
    : BaseOptimizerVisitor(optimizer, SPATIALIZE_GROUPS)
{
}

void Optimizer::SpatializeGroupsVisitor::apply(kiv::Group& group)
{
    // The exact type is compared because a subclass may give meaning to a child's position, which
    // regrouping would destroy; transforms are admitted as they treat their children alike.
    if (typeid(group) == typeid(kiv::Group) || group.asTransform())
    {
        // Groups are only noted here, since dividing one now would change the child list being
        // traversed. A group reached through several parents is stored once.
        if (isOperationPermissibleForObject(&group)) _groupsToDivide.insert(&group);
    }
    // Descends whether or not the group was accepted, so a refused group does not shield its
    // descendants.
    traverse(group);
}

void Optimizer::SpatializeGroupsVisitor::apply(kiv::Geode& geode)
{
    if (typeid(geode) == typeid(kiv::Geode))
    {
        if (isOperationPermissibleForObject(&geode)) _geodesToDivide.insert(&geode);
    }
    traverse(geode);
}

bool Optimizer::SpatializeGroupsVisitor::divide(unsigned int maxNumTreesPerCell)
{
    bool divided = false;
    // Groups go first, so when a geode is replaced below, its parent list already names the cells
    // it was moved into. Cells created on the way are not added to the sets; the group overload
    // divides them itself.
    for (GroupsToDivideList::iterator itr = _groupsToDivide.begin(); itr != _groupsToDivide.end(); ++itr)
    {
        if (divide(*itr, maxNumTreesPerCell)) divided = true;
    }
    for (GeodesToDivideList::iterator itr = _geodesToDivide.begin(); itr != _geodesToDivide.end(); ++itr)
    {
        if (divide(*itr, maxNumTreesPerCell)) divided = true;
    }
    return divided;
}

bool Optimizer::SpatializeGroupsVisitor::divide(kiv::Group* group, unsigned int maxNumTreesPerCell)
{
    if (!group) return false;
    // With a limit of 8, a group of 8 is left alone and one of 9 is examined.
    if (group->getNumChildren() <= maxNumTreesPerCell) return false;

    kiv::BoundingBox bb;
    for (unsigned int i = 0; i < group->getNumChildren(); ++i)
    {
        const kiv::Node* child = group->getChild(i);
        // The box spans the children's centres, not their extents, so one very large child does
        // not distort the choice of axes.
        if (child) bb.expandBy(child->getBound().center());
    }

    bool xAxis = false, yAxis = false, zAxis = false;
    // If no child contributed a centre the box is invalid, the flags stay false and the group is
    // left untouched.
    if (bb.valid()) chooseAxes(bb, xAxis, yAxis, zAxis);

    kiv::notify(kiv::INFO) << "Dividing " << group->className() << "  num children = " << group->getNumChildren()
                           << "  xAxis=" << xAxis << "  yAxis=" << yAxis << "   zAxis=" << zAxis << std::endl;

    if (!xAxis && !yAxis && !zAxis)
    {
        kiv::notify(kiv::INFO) << "  No axis to divide, stopping division." << std::endl;
        return false;
    }

    const unsigned int numChildrenOnEntry = group->getNumChildren();

    typedef std::pair< kiv::BoundingBox, kiv::ref_ptr<kiv::Group> > BoxGroupPair;
    typedef std::vector<BoxGroupPair> Boxes;
    Boxes boxes;
    // One cell covers everything at first; cuts on one, two or three axes turn it into 2, 4 or 8.
    boxes.push_back(BoxGroupPair(bb, new kiv::Group));

    // Each cut halves every cell existing before it: lower halves stay, upper halves follow.
    if (xAxis)
    {
        // The count is fixed before the loop because push_back() lengthens the vector; testing
        // boxes.size() instead would cut the new halves too and never finish.
        const unsigned int numCellsToDivide = static_cast<unsigned int>(boxes.size());
        for (unsigned int i = 0; i < numCellsToDivide; ++i)
        {
            // This reference points into the vector and may dangle once push_back() reallocates,
            // so it must not be used after that call.
            kiv::BoundingBox& orig_cell = boxes[i].first;
            kiv::BoundingBox new_cell = orig_cell;
            const float xCenter = (orig_cell.xMin() + orig_cell.xMax()) * 0.5f;
            // For x from 0 to 10 the halves are 0 to 5 and 5 to 10. They share the plane at 5, and
            // the first-match search below keeps a child lying on it out of a second cell.
            orig_cell.xMax() = xCenter;
            new_cell.xMin() = xCenter;
            boxes.push_back(BoxGroupPair(new_cell, new kiv::Group));
        }
    }
    if (yAxis)
    {
        // After cuts in x and y, cells 0 to 3 are low x low y, high x low y, low x high y and high
        // x high y.
        const unsigned int numCellsToDivide = static_cast<unsigned int>(boxes.size());
        for (unsigned int i = 0; i < numCellsToDivide; ++i)
        {
            kiv::BoundingBox& orig_cell = boxes[i].first;
            kiv::BoundingBox new_cell = orig_cell;
            const float yCenter = (orig_cell.yMin() + orig_cell.yMax()) * 0.5f;
            orig_cell.yMax() = yCenter;
            new_cell.yMin() = yCenter;
            boxes.push_back(BoxGroupPair(new_cell, new kiv::Group));
        }
    }
    if (zAxis)
    {
        const unsigned int numCellsToDivide = static_cast<unsigned int>(boxes.size());
        for (unsigned int i = 0; i < numCellsToDivide; ++i)
        {
            kiv::BoundingBox& orig_cell = boxes[i].first;
            kiv::BoundingBox new_cell = orig_cell;
            const float zCenter = (orig_cell.zMin() + orig_cell.zMax()) * 0.5f;
            orig_cell.zMax() = zCenter;
            new_cell.zMin() = zCenter;
            boxes.push_back(BoxGroupPair(new_cell, new kiv::Group));
        }
    }

    // Every child goes to the first cell containing its centre, the rest stay unassigned.
    typedef std::vector< kiv::ref_ptr<kiv::Node> > NodeList;
    // Counted references are needed: once the group drops its children, this list may be the sole
    // owner of the unassigned ones. Assigned children are held by their cell.
    NodeList unassignedList;
    for (unsigned int i = 0; i < group->getNumChildren(); ++i)
    {
        kiv::Node* child = group->getChild(i);
        if (!child) continue;
        const kiv::Vec3f center = child->getBound().center();
        bool assigned = false;
        for (Boxes::iterator itr = boxes.begin(); itr != boxes.end() && !assigned; ++itr)
        {
            if (itr->first.contains(center))
            {
                itr->second->addChild(child);
                assigned = true;
            }
        }
        if (!assigned) unassignedList.push_back(child);
    }

    // Must wait until each child has been placed in a cell or the list, otherwise removal could
    // delete it.
    group->removeChildren(0, group->getNumChildren());

    std::vector<kiv::Group*> groupsToDivideFurther;
    for (Boxes::iterator itr = boxes.begin(); itr != boxes.end(); ++itr)
    {
        kiv::Group* cell = itr->second.get();
        // A lone child is attached directly, sparing a level that would not help culling; empty
        // cells are dropped along with boxes.
        if (cell->getNumChildren() == 1)
        {
            group->addChild(cell->getChild(0));
        }
        else if (cell->getNumChildren() > 1)
        {
            group->addChild(cell);
            if (cell->getNumChildren() > maxNumTreesPerCell) groupsToDivideFurther.push_back(cell);
        }
    }

    // Children outside all cells return as direct children, so none is lost to rounding at a
    // cell's border.
    for (NodeList::iterator itr = unassignedList.begin(); itr != unassignedList.end(); ++itr)
        group->addChild(itr->get());

    for (unsigned int i = 0; i < groupsToDivideFurther.size(); ++i)
        divide(groupsToDivideFurther[i], maxNumTreesPerCell);

    return numChildrenOnEntry < group->getNumChildren();
}

bool Optimizer::SpatializeGroupsVisitor::divide(kiv::Geode* geode, unsigned int maxNumTreesPerCell)
{
    if (!geode) return false;
    if (geode->getNumDrawables() <= maxNumTreesPerCell) return false;

    kiv::BoundingBox bb;
    for (unsigned int i = 0; i < geode->getNumDrawables(); ++i)
    {
        const kiv::Drawable* drawable = geode->getDrawable(i);
        if (drawable) bb.expandBy(drawable->getBound().center());
    }

    bool xAxis = false, yAxis = false, zAxis = false;
    if (bb.valid()) chooseAxes(bb, xAxis, yAxis, zAxis);

    kiv::notify(kiv::INFO) << "INFO " << geode->className() << "  num drawables = " << geode->getNumDrawables()
                           << "  xAxis=" << xAxis << "  yAxis=" << yAxis << "   zAxis=" << zAxis << std::endl;

    if (!xAxis && !yAxis && !zAxis)
    {
        kiv::notify(kiv::INFO) << "  No axis to divide, stopping division." << std::endl;
        return false;
    }

    // The result is a group, which cannot live inside a geode, so it has to take the geode's place
    // in a parent.
    if (geode->getNumParents() == 0)
    {
        kiv::notify(kiv::INFO) << "  Cannot perform spatialize on root Geode, add a Group above it to allow subdivision."
                               << std::endl;
        return false;
    }

    kiv::ref_ptr<kiv::Group> group = new kiv::Group;
    for (unsigned int i = 0; i < geode->getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode->getDrawable(i);
        if (!drawable) continue;
        // Wrapping each drawable in its own geode makes it a child node, which lets the group
        // overload do the spatial work.
        kiv::Geode* newGeode = new kiv::Geode;
        newGeode->addDrawable(drawable);
        group->addChild(newGeode);
    }

    divide(group.get(), maxNumTreesPerCell);

    // Keeps the geode alive while its parents give up their references one after another.
    kiv::ref_ptr<kiv::Geode> keep = geode;
    // The list is copied because replaceChild() edits the geode's own parent list, which would
    // invalidate iterators into it. With several parents, all receive the same group, so sharing
    // is preserved.
    kiv::Node::ParentList parents = geode->getParents();
    for (kiv::Node::ParentList::iterator itr = parents.begin(); itr != parents.end(); ++itr)
        (*itr)->replaceChild(geode, group.get());

    return true;
}

}
