// Frame-buffer requirements of a scene, gathered before its window is made: stencil testing
// needs one stencil bit, an impostor needs one alpha bit. Minimums only grow, so several
// scenes can be walked into one DisplaySettings.
//
// Cost: O(nodes + drawables); no OpenGL.

#include <kivUtil/DisplayRequirementsVisitor>

#include <kiv/Drawable>
#include <kiv/GL>
#include <kiv/Geode>
#include <kiv/Node>
#include <kiv/StateSet>

#include <cstring>

namespace kivUtil {

DisplayRequirementsVisitor::DisplayRequirementsVisitor()
{
    setTraversalMode(kiv::NodeVisitor::TRAVERSE_ALL_CHILDREN);
}

DisplayRequirementsVisitor::~DisplayRequirementsVisitor() {}

const char* DisplayRequirementsVisitor::libraryName() const { return "\"kivUtil\""; }
const char* DisplayRequirementsVisitor::className() const { return "\"DisplayRequirementsVisitor\""; }

void DisplayRequirementsVisitor::applyStateSet(kiv::StateSet& stateset)
{
    if (!_displaySettings) _displaySettings = new kiv::DisplaySettings;

    const unsigned int kStencilTest = 0x0B90;  // GL_STENCIL_TEST
    const bool usesStencil = (stateset.getMode(kStencilTest) & kiv::StateAttribute::ON) != 0 ||
                             stateset.getAttribute(kiv::StateAttribute::STENCIL) != nullptr;
    const unsigned int stencilBitsNeeded = usesStencil ? 1u : 0u;
    if (stencilBitsNeeded > _displaySettings->getMinimumNumStencilBits())
        _displaySettings->setMinimumNumStencilBits(stencilBitsNeeded);
}

void DisplayRequirementsVisitor::apply(kiv::Node& node)
{
    if (kiv::StateSet* stateset = node.getStateSet()) applyStateSet(*stateset);

    if (std::strcmp(node.className(), "Impostor") == 0)
    {
        if (!_displaySettings) _displaySettings = new kiv::DisplaySettings;
        if (_displaySettings->getMinimumNumAlphaBits() == 0) _displaySettings->setMinimumNumAlphaBits(1);
    }

    traverse(node);
}

void DisplayRequirementsVisitor::apply(kiv::Geode& geode)
{
    if (kiv::StateSet* stateset = geode.getStateSet()) applyStateSet(*stateset);

    for (unsigned int i = 0; i < geode.getNumDrawables(); ++i)
    {
        kiv::Drawable* drawable = geode.getDrawable(i);
        if (drawable && drawable->getStateSet()) applyStateSet(*drawable->getStateSet());
    }
}

}
