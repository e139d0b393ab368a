// TexGenNode: a texture-coordinate generator placed in the scene for one texture unit.
#include <kiv/TexGenNode>

namespace kiv {

TexGenNode::TexGenNode()
    : _referenceFrame(RELATIVE_RF),
      _textureUnit(0),
      _texgen(new TexGen)
{
}

TexGenNode::TexGenNode(TexGen* texgen)
    : _referenceFrame(RELATIVE_RF),
      _textureUnit(0),
      _texgen(texgen)
{
}

TexGenNode::TexGenNode(const TexGenNode& tgn, const CopyOp& copyop)
    : Group(tgn, copyop),
      _referenceFrame(tgn._referenceFrame),
      _textureUnit(tgn._textureUnit)
{
    // The cast selects the StateAttribute overload, so DEEP_COPY_STATEATTRIBUTES decides between a
    // clone and the shared generator. That overload returns the base type, hence the cast back. A
    // null generator stays null in the copy.
    if (tgn._texgen.valid())
        _texgen = dynamic_cast<TexGen*>(copyop(static_cast<const StateAttribute*>(tgn._texgen.get())));
}

TexGenNode::~TexGenNode()
{
}

void TexGenNode::setTexGen(TexGen* texgen)
{
    _texgen = texgen;
}

}
