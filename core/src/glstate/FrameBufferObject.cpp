// Frame-buffer objects, their attachments and render buffers. GL objects are made per context
// on first use, with the context current; deletion goes through the per-context queues.
#include <kiv/FrameBufferObject>

#include <kiv/GLExtensions>
#include <kiv/GLObjects>
#include <kiv/Image>
#include <kiv/Notify>
#include <kiv/State>
#include <kiv/Texture1D>
#include <kiv/Texture2D>
#include <kiv/Texture3D>
#include <kiv/TextureCubeMap>
#include <kiv/TextureRectangle>

#include "GLStateInternal.h"

#include <algorithm>
#include <mutex>

namespace kiv {

// ---- FBOExtensions ---------------------------------------------------------------------------

namespace {

// One table per context id, kept in per-context storage: looked up without a lock on every
// frame-buffer apply, and forgotten with the id's other GL data when its context is gone, so
// a later context given the same id builds its own. Made once per id under the mutex (two
// contexts sharing an id may ask at once).
PerContextBuffer<ref_ptr<FBOExtensions> >& fboTables()
{
    static PerContextBuffer<ref_ptr<FBOExtensions> >* tables = new PerContextBuffer<ref_ptr<FBOExtensions> >;   // contexts may outlive statics
    return *tables;
}

// Left undestroyed like the tables it guards, so that discarding a context late in program exit
// still finds a live mutex.
std::mutex& fboTableMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

}

// Derived only to reach the protected constructor and setup from the table function.
struct FBOExtensionsFactory : public FBOExtensions
{
    static FBOExtensions* create(unsigned int contextID) { return new FBOExtensionsFactory(contextID); }
    // The downcast fits because the tables are filled only with objects made by create().
    static bool setUp(FBOExtensions* ext) { return static_cast<FBOExtensionsFactory*>(ext)->setup(); }
    static bool isSetUp(const FBOExtensions* ext) { return static_cast<const FBOExtensionsFactory*>(ext)->_setUp; }
    explicit FBOExtensionsFactory(unsigned int contextID) : FBOExtensions(contextID) {}
};

// Looks without the lock first, then again under it. With createIfNotInitalized false it returns
// whatever exists, even a table that is not set up yet; with true it also makes a missing table
// and repeats a setup that could not run before. The context should be current when setup may run.
FBOExtensions* FBOExtensions::instance(unsigned int contextID, bool createIfNotInitalized)
{
    auto& tables = fboTables();
    // Fast path: the table exists (and is set up when asked to be).
    if (ref_ptr<FBOExtensions>* slot = tables.find(contextID))
    {
        if (slot->valid() && (!createIfNotInitalized || FBOExtensionsFactory::isSetUp(slot->get()))) return slot->get();
    }
    else if (!createIfNotInitalized)
    {
        return nullptr;
    }

    std::lock_guard<std::mutex> lock(fboTableMutex());
    // Looked up again because another thread may have made the table between the first look and
    // taking the lock.
    ref_ptr<FBOExtensions>* slot = tables.find(contextID);
    if (!slot || !slot->valid())
    {
        if (!createIfNotInitalized) return nullptr;
        ref_ptr<FBOExtensions> ext = FBOExtensionsFactory::create(contextID);
        // Set up before it is stored, so a lock-free reader does not find a table that is still
        // being filled. The table is stored even if setup fails; callers tell by isSupported().
        FBOExtensionsFactory::setUp(ext.get());
        tables[contextID] = ext;
        return ext.get();
    }
    // Reached when an earlier setup found the context's GL extensions not yet initialized; now it
    // is tried again.
    if (createIfNotInitalized && !FBOExtensionsFactory::isSetUp(slot->get())) FBOExtensionsFactory::setUp(slot->get());
    return slot->get();
}

void discardFBOExtensions(unsigned int contextID)
{
    // The same mutex as in instance(), so a table is not dropped while another thread is creating
    // or setting it up.
    std::lock_guard<std::mutex> lock(fboTableMutex());
    fboTables().reset(contextID);
}

// All entry points start null, so one that setup() does not fill can be tested before it is
// called.
FBOExtensions::FBOExtensions(unsigned int contextID)
    : glBindRenderbufferEXT(nullptr), glGenRenderbuffersEXT(nullptr), glDeleteRenderbuffersEXT(nullptr),
      glRenderbufferStorageEXT(nullptr), glRenderbufferStorageMultisampleEXT(nullptr),
      glGetRenderbufferParameterivEXT(nullptr), glBindFramebufferEXT(nullptr), glDeleteFramebuffersEXT(nullptr),
      glGenFramebuffersEXT(nullptr), glCheckFramebufferStatusEXT(nullptr), glFramebufferTexture1DEXT(nullptr),
      glFramebufferTexture2DEXT(nullptr), glFramebufferTexture3DEXT(nullptr), glFramebufferTextureLayerEXT(nullptr),
      glFramebufferRenderbufferEXT(nullptr), glGenerateMipmapEXT(nullptr), glBlitFramebufferEXT(nullptr),
      _contextID(contextID), _supported(false), _packedDepthStencilSupported(false), _setUp(false)
{
}

// The two early failures differ. Without initialized GL extensions _setUp stays false and
// instance() tries again later; when frame-buffer objects are unsupported _setUp is already true,
// so the answer is final for this table and the pointers stay null.
bool FBOExtensions::setup()
{
    GLExtensions* ext = GLExtensions::Get(_contextID, true);
    if (!ext || !ext->isInitialized()) return false;
    _setUp = true;
    if (!ext->isFrameBufferObjectSupported) return false;

    glBindRenderbufferEXT = ext->glBindRenderbuffer;
    glGenRenderbuffersEXT = ext->glGenRenderbuffers;
    glDeleteRenderbuffersEXT = ext->glDeleteRenderbuffers;
    glRenderbufferStorageEXT = ext->glRenderbufferStorage;
    glGetRenderbufferParameterivEXT = ext->glGetRenderbufferParameteriv;
    glBindFramebufferEXT = ext->glBindFramebuffer;
    glDeleteFramebuffersEXT = ext->glDeleteFramebuffers;
    glGenFramebuffersEXT = ext->glGenFramebuffers;
    glCheckFramebufferStatusEXT = ext->glCheckFramebufferStatus;
    glFramebufferTexture1DEXT = ext->glFramebufferTexture1D;
    glFramebufferTexture2DEXT = ext->glFramebufferTexture2D;
    glFramebufferTexture3DEXT = ext->glFramebufferTexture3D;
    glFramebufferTextureLayerEXT = ext->glFramebufferTextureLayer;
    glFramebufferRenderbufferEXT = ext->glFramebufferRenderbuffer;
    glGenerateMipmapEXT = ext->glGenerateMipmap;
    // Multisample storage is offered only together with blitting, since the samples have to be
    // resolved by a blit before they can be read as ordinary pixels. Otherwise the pointer stays
    // null and RenderBuffer falls back to single-sample storage.
    if (ext->isFrameBufferMultisampleSupported && ext->isFrameBufferBlitSupported)
        glRenderbufferStorageMultisampleEXT = ext->glRenderbufferStorageMultisample;
    if (ext->isFrameBufferBlitSupported) glBlitFramebufferEXT = ext->glBlitFramebuffer;

    // Only these functions are required. The 1D, 3D, layer, mipmap, blit and multisample entries
    // may be null in a supported table, so code using them has to check first, as attach() does
    // for 1D and 3D.
    _supported = glBindRenderbufferEXT && glGenRenderbuffersEXT && glDeleteRenderbuffersEXT &&
                 glRenderbufferStorageEXT && glBindFramebufferEXT && glDeleteFramebuffersEXT &&
                 glGenFramebuffersEXT && glCheckFramebufferStatusEXT && glFramebufferTexture2DEXT &&
                 glFramebufferRenderbufferEXT;
    // Any one of the three is enough: GL 3.0 or later, or either extension.
    _packedDepthStencilSupported = ext->glVersion >= 3.0f || isGLExtensionSupported(_contextID, "GL_EXT_packed_depth_stencil") ||
                                   isGLExtensionSupported(_contextID, "GL_ARB_framebuffer_object");
    return _supported;
}

// ---- RenderBuffer ----------------------------------------------------------------------------

RenderBuffer::RenderBuffer()
    : _internalFormat(GL_DEPTH_COMPONENT24), _width(512), _height(512), _samples(0), _colorSamples(0)
{
}

// Just records the settings; the GL name and storage are made by getObjectID().
RenderBuffer::RenderBuffer(int width, int height, GLenum internalFormat, int samples, int colorSamples)
    : _internalFormat(internalFormat), _width(width), _height(height), _samples(samples), _colorSamples(colorSamples)
{
}

// Copies the settings but not the per-context ids. Sharing those would make both objects schedule
// the same GL name for deletion.
RenderBuffer::RenderBuffer(const RenderBuffer& copy, const CopyOp& copyop)
    : Object(copy, copyop),
      _internalFormat(copy._internalFormat), _width(copy._width), _height(copy._height),
      _samples(copy._samples), _colorSamples(copy._colorSamples)
{
}

// The contexts need not be current here, so the names are queued for each context instead of being
// deleted directly.
RenderBuffer::~RenderBuffer()
{
    _perContext.forEach([](unsigned int contextID, PerContext& pc) {
        if (pc.id) scheduleGLObjectForDeletion(contextID, GLObjectKind::RENDERBUFFER, pc.id);
    });
}

// Keeps the GL names and only marks their storage as stale; getObjectID() then specifies it again
// under the same name.
void RenderBuffer::dirtyAll() const
{
    _perContext.forEach([](unsigned int, PerContext& pc) { pc.dirty = true; });
}

// Queries whichever context is current, so that has to be the one ext belongs to. Returns 0,
// meaning no multisampling, when it is unsupported.
int RenderBuffer::getMaxSamples(unsigned int /*contextID*/, const FBOExtensions* ext)
{
    if (!ext || !ext->isMultisampleSupported()) return 0;
    GLint maxSamples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    return maxSamples;
}

// Makes the name and its storage on first use and renews the storage after dirtyAll(). The context
// has to be current. A result of 0 means failure: no support, a size that is not positive, or no
// name from GL.
GLuint RenderBuffer::getObjectID(unsigned int contextID, const FBOExtensions* ext) const
{
    if (!ext || !ext->isSupported()) return 0;
    if (_width <= 0 || _height <= 0)
    {
        notify(WARN) << "RenderBuffer::getObjectID(): size " << _width << " x " << _height << " is not positive" << std::endl;
        return 0;
    }
    PerContext& pc = _perContext[contextID];
    // A reference into the per-context slot, so the name GL writes below is remembered at once.
    GLuint& id = pc.id;
    if (id == 0)
    {
        ext->glGenRenderbuffersEXT(1, &id);
        if (id == 0) return 0;
        // A new name has no storage yet, so the block below must run for it.
        pc.dirty = true;
    }
    if (pc.dirty)
    {
        ext->glBindRenderbufferEXT(GL_RENDERBUFFER, id);
        // The request is capped by what the context offers: 16 samples with a maximum of 8 gives
        // 8, and a maximum of 0 gives plain storage.
        int samples = std::min(_samples, getMaxSamples(contextID, ext));
        if (samples > 0 && ext->glRenderbufferStorageMultisampleEXT)
            ext->glRenderbufferStorageMultisampleEXT(GL_RENDERBUFFER, samples, _internalFormat, _width, _height);
        else
            ext->glRenderbufferStorageEXT(GL_RENDERBUFFER, _internalFormat, _width, _height);
        // Leaves render buffer 0 bound; a binding made by the caller before this is not restored.
        ext->glBindRenderbufferEXT(GL_RENDERBUFFER, 0);
        pc.dirty = false;
    }
    return id;
}

// Orders by settings, field by field, and ignores the GL ids. Two separate buffers with equal
// settings compare as 0.
int RenderBuffer::compare(const RenderBuffer& rb) const
{
    if (&rb == this) return 0;
    if (_internalFormat != rb._internalFormat) return _internalFormat < rb._internalFormat ? -1 : 1;
    if (_width != rb._width) return _width < rb._width ? -1 : 1;
    if (_height != rb._height) return _height < rb._height ? -1 : 1;
    if (_samples != rb._samples) return _samples < rb._samples ? -1 : 1;
    if (_colorSamples != rb._colorSamples) return _colorSamples < rb._colorSamples ? -1 : 1;
    return 0;
}

void RenderBuffer::resizeGLObjectBuffers(unsigned int /*maxSize*/)
{
    // Per-context storage grows by itself, without moving the slots in use.
}

void RenderBuffer::releaseGLObjects(State* state) const
{
    // Clearing the id and setting dirty puts the slot back to its unused state, so the next
    // getObjectID() makes a new name instead of using one already queued for deletion.
    auto release = [](unsigned int contextID, PerContext& pc) {
        if (pc.id) scheduleGLObjectForDeletion(contextID, GLObjectKind::RENDERBUFFER, pc.id);
        pc.id = 0;
        pc.dirty = true;
    };
    if (!state)
    {
        _perContext.forEach(release);
        return;
    }
    // Uses find() rather than indexing, so a context that never used this buffer is simply
    // skipped.
    if (PerContext* pc = _perContext.find(state->getContextID())) release(state->getContextID(), *pc);
}

// Only queues the name; GL still holds it until the context's queue is flushed.
void RenderBuffer::deleteRenderBuffer(unsigned int contextID, GLuint rb)
{
    scheduleGLObjectForDeletion(contextID, GLObjectKind::RENDERBUFFER, rb);
}

void RenderBuffer::flushDeletedRenderBuffers(unsigned int contextID, double currentTime, double& availableTime)
{
    // No object kind is passed, so the flush is not narrowed to render buffers.
    flushDeletedGLObjects(contextID, currentTime, availableTime);
}

void RenderBuffer::discardDeletedRenderBuffers(unsigned int contextID)
{
    discardAllDeletedGLObjects(contextID);
}

// ---- FrameBufferAttachment -------------------------------------------------------------------

FrameBufferAttachment::FrameBufferAttachment() : _level(0), _face(0)
{
}

// Copies share the render buffer or texture by reference; the target itself is not duplicated.
FrameBufferAttachment::FrameBufferAttachment(const FrameBufferAttachment& copy) = default;
FrameBufferAttachment& FrameBufferAttachment::operator=(const FrameBufferAttachment& copy) = default;
FrameBufferAttachment::~FrameBufferAttachment() = default;

FrameBufferAttachment::FrameBufferAttachment(RenderBuffer* target) : _renderBuffer(target), _level(0), _face(0) {}
FrameBufferAttachment::FrameBufferAttachment(Texture1D* target, unsigned int level) : _texture(target), _level(level), _face(0) {}
FrameBufferAttachment::FrameBufferAttachment(Texture2D* target, unsigned int level) : _texture(target), _level(level), _face(0) {}
// The depth slice is kept in _face, and attach() passes it on as the z offset for 3D textures.
FrameBufferAttachment::FrameBufferAttachment(Texture3D* target, unsigned int zoffset, unsigned int level)
    : _texture(target), _level(level), _face(zoffset) {}
// The face is stored unchecked here; attach() refuses values above 5.
FrameBufferAttachment::FrameBufferAttachment(TextureCubeMap* target, unsigned int face, unsigned int level)
    : _texture(target), _level(level), _face(face) {}
FrameBufferAttachment::FrameBufferAttachment(TextureRectangle* target) : _texture(target), _level(0), _face(0) {}

// A texture takes precedence over an image. An image is represented by a new render buffer of its
// size, and with neither the attachment stays empty, which attach() treats as nothing to do.
FrameBufferAttachment::FrameBufferAttachment(const Camera::Attachment& attachment) : _level(0), _face(0)
{
    if (attachment._texture.valid())
    {
        _texture = attachment._texture;
        _level = attachment._level;
        _face = attachment._face;
        return;
    }
    if (attachment._image.valid())
    {
        const Image* image = attachment._image.get();
        if (image->s() > 0 && image->t() > 0)
        {
            // The image's own format is preferred; the camera attachment's is used only when the
            // image reports 0.
            GLenum format = static_cast<GLenum>(image->getInternalTextureFormat());
            if (format == 0) format = attachment._internalFormat;
            _renderBuffer = new RenderBuffer(image->s(), image->t(), format);
            return;
        }
        notify(WARN) << "FrameBufferAttachment: the camera attachment's image is not allocated; nothing attached" << std::endl;
        return;
    }
    notify(WARN) << "FrameBufferAttachment: the camera attachment has neither texture nor image; nothing attached" << std::endl;
}

// Looks at the requested sample count, not at what the context granted, and is false for textures.
bool FrameBufferAttachment::isMultisample() const
{
    return _renderBuffer.valid() && _renderBuffer->getSamples() > 0;
}

// Prepares for attach(), which needs the texture's GL id and can only warn when there is none.
// Render buffers are skipped because getObjectID() makes them on demand.
void FrameBufferAttachment::createRequiredTexturesAndApplyGenerateMipMap(State& state, const FBOExtensions* ext) const
{
    if (!_texture.valid() || !ext || !ext->isSupported()) return;
    if (_texture->getTextureObject(state.getContextID())) return;
    // Applying the texture creates its object (with storage of the set size when it has no
    // image); through the tracker, so the binding it leaves is known.
    state.applyTextureAttribute(state.getActiveTextureUnit(), _texture.get());
}

// Acts on the frame buffer currently bound to target, so the caller has to bind it first and have
// the textures created.
void FrameBufferAttachment::attach(State& state, GLenum target, GLenum attachmentPoint, const FBOExtensions* ext) const
{
    if (!ext || !ext->isSupported()) return;
    const unsigned int contextID = state.getContextID();

    if (_renderBuffer.valid())
    {
        // If the render buffer could not be made the id is 0, which GL takes as detaching that
        // point; the status check in apply() then judges the result.
        GLuint id = _renderBuffer->getObjectID(contextID, ext);
        ext->glFramebufferRenderbufferEXT(target, attachmentPoint, GL_RENDERBUFFER, id);
        return;
    }
    if (!_texture.valid()) return;

    Texture::TextureObject* to = _texture->getTextureObject(contextID);
    if (!to)
    {
        notify(WARN) << "FrameBufferAttachment::attach(): " << _texture->className()
                     << " has no texture object in context " << contextID << std::endl;
        return;
    }
    const GLint level = static_cast<GLint>(_level);
    switch (_texture->getTextureTarget())
    {
        case GL_TEXTURE_1D:
            // This entry is optional in a supported table; when it is null the point is left
            // without the texture.
            if (ext->glFramebufferTexture1DEXT) ext->glFramebufferTexture1DEXT(target, attachmentPoint, GL_TEXTURE_1D, to->id(), level);
            break;
        case GL_TEXTURE_2D:
            ext->glFramebufferTexture2DEXT(target, attachmentPoint, GL_TEXTURE_2D, to->id(), level);
            break;
        case GL_TEXTURE_RECTANGLE:
            // Rectangle textures have no mipmaps, so level 0 is the only one possible.
            ext->glFramebufferTexture2DEXT(target, attachmentPoint, GL_TEXTURE_RECTANGLE, to->id(), 0);
            break;
        case GL_TEXTURE_CUBE_MAP:
            if (_face > 5)
            {
                notify(WARN) << "FrameBufferAttachment::attach(): cube-map face " << _face << " out of range" << std::endl;
                return;
            }
            // The six face targets are consecutive in GL, so face 2 gives
            // GL_TEXTURE_CUBE_MAP_POSITIVE_X + 2, which is positive y.
            ext->glFramebufferTexture2DEXT(target, attachmentPoint, GL_TEXTURE_CUBE_MAP_POSITIVE_X + _face, to->id(), level);
            break;
        case GL_TEXTURE_3D:
            if (ext->glFramebufferTexture3DEXT)
                ext->glFramebufferTexture3DEXT(target, attachmentPoint, GL_TEXTURE_3D, to->id(), level, static_cast<GLint>(_face));
            break;
        default:
            // std::hex stays in force on a stream, so std::dec is set again before the rest of the
            // message.
            notify(WARN) << "FrameBufferAttachment::attach(): texture target 0x" << std::hex << _texture->getTextureTarget()
                         << std::dec << " cannot be attached" << std::endl;
            break;
    }
}

// Compares targets by address, so two render buffers with equal settings still count as different
// attachments. The resulting order has no meaning beyond the running program.
int FrameBufferAttachment::compare(const FrameBufferAttachment& fa) const
{
    if (&fa == this) return 0;
    if (_renderBuffer.get() != fa._renderBuffer.get()) return _renderBuffer.get() < fa._renderBuffer.get() ? -1 : 1;
    if (_texture.get() != fa._texture.get()) return _texture.get() < fa._texture.get() ? -1 : 1;
    if (_level != fa._level) return _level < fa._level ? -1 : 1;
    if (_face != fa._face) return _face < fa._face ? -1 : 1;
    return 0;
}

// ---- FrameBufferObject -----------------------------------------------------------------------

namespace {

// The attachment points of a buffer component (two for packed depth-stencil).
int attachmentPoints(Camera::BufferComponent component, GLenum points[2])
{
    // Returns how many entries of points were filled; 0 marks an unknown component, and the
    // entries are then left unset.
    switch (component)
    {
        case Camera::DEPTH_BUFFER: points[0] = GL_DEPTH_ATTACHMENT; return 1;
        case Camera::STENCIL_BUFFER: points[0] = GL_STENCIL_ATTACHMENT; return 1;
        case Camera::PACKED_DEPTH_STENCIL_BUFFER:
            points[0] = GL_DEPTH_ATTACHMENT;
            points[1] = GL_STENCIL_ATTACHMENT;
            return 2;
        case Camera::COLOR_BUFFER: points[0] = GL_COLOR_ATTACHMENT0; return 1;
        default:
            if (component >= Camera::COLOR_BUFFER0 && component <= Camera::COLOR_BUFFER15)
            {
                // For example, COLOR_BUFFER3 becomes GL_COLOR_ATTACHMENT0 + 3.
                points[0] = GL_COLOR_ATTACHMENT0 + (component - Camera::COLOR_BUFFER0);
                return 1;
            }
            return 0;
    }
}

const char* statusText(GLenum status)
{
    switch (status)
    {
        case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT: return "incomplete attachment";
        case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT: return "missing attachment";
        case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER: return "incomplete draw buffer";
        case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER: return "incomplete read buffer";
        case GL_FRAMEBUFFER_UNSUPPORTED: return "unsupported";
        case GL_FRAMEBUFFER_INCOMPLETE_MULTISAMPLE: return "incomplete multisample";
        // Covers any status not listed; apply() prints the number as well, so it can still be
        // identified.
        default: return "incomplete";
    }
}

}

FrameBufferObject::FrameBufferObject() : _lastStatus(GL_FRAMEBUFFER_COMPLETE)
{
}

// The copy refers to the same textures and render buffers but takes no GL ids, so it makes its own
// frame buffer in each context.
FrameBufferObject::FrameBufferObject(const FrameBufferObject& copy, const CopyOp& copyop)
    : StateAttribute(copy, copyop), _attachments(copy._attachments), _drawBuffers(copy._drawBuffers),
      _lastStatus(GL_FRAMEBUFFER_COMPLETE)
{
}

FrameBufferObject::~FrameBufferObject()
{
    _perContext.forEach([](unsigned int contextID, PerContext& pc) {
        if (pc.fboID) scheduleGLObjectForDeletion(contextID, GLObjectKind::FRAMEBUFFER, pc.fboID);
    });
}

// The frame-buffer names are kept, but the next apply() in each context attaches again. Clearing
// unsupported gives a combination that was rejected before another try.
void FrameBufferObject::dirtyAll()
{
    _perContext.forEach([](unsigned int, PerContext& pc) {
        pc.dirtyAttachments = true;
        pc.unsupported = false;
    });
}

// Rebuilt completely from the attachments, so both setAttachment() and removeAttachment() have to
// call it after changing them.
void FrameBufferObject::updateDrawBuffers()
{
    _drawBuffers.clear();
    for (const auto& entry : _attachments)
        if (entry.first >= Camera::COLOR_BUFFER0 && entry.first <= Camera::COLOR_BUFFER15)
            _drawBuffers.push_back(GL_COLOR_ATTACHMENT0 + (entry.first - Camera::COLOR_BUFFER0));
}

void FrameBufferObject::setAttachment(Camera::BufferComponent component, const FrameBufferAttachment& attachment)
{
    GLenum points[2];
    // Unknown components are refused before the map is touched, so apply() finds at least one
    // attachment point for each entry.
    if (attachmentPoints(component, points) == 0)
    {
        notify(WARN) << "FrameBufferObject::setAttachment(): unknown buffer component " << static_cast<int>(component) << std::endl;
        return;
    }
    // Replaces an earlier attachment for the same component; the draw buffers are derived from the
    // map, so they follow after it.
    _attachments[component] = attachment;
    updateDrawBuffers();
    dirtyAll();
}

// For a missing component this returns one shared empty attachment rather than failing;
// hasAttachment() tells the two cases apart.
const FrameBufferAttachment& FrameBufferObject::getAttachment(Camera::BufferComponent component) const
{
    static const FrameBufferAttachment none;
    AttachmentMap::const_iterator itr = _attachments.find(component);
    return itr != _attachments.end() ? itr->second : none;
}

bool FrameBufferObject::hasAttachment(Camera::BufferComponent component) const
{
    return _attachments.count(component) != 0;
}

void FrameBufferObject::removeAttachment(Camera::BufferComponent component)
{
    // Removing what was not there changes nothing, so the contexts are not made to attach again.
    if (_attachments.erase(component) == 0) return;
    updateDrawBuffers();
    dirtyAll();
}

bool FrameBufferObject::isMultisample() const
{
    for (const auto& entry : _attachments)
        if (entry.second.isMultisample()) return true;
    return false;
}

int FrameBufferObject::compare(const StateAttribute& sa) const
{
    // The macro deals with attributes of another type and provides rhs, this class's view of sa,
    // for the lines below.
    COMPARE_StateAttribute_Types(FrameBufferObject, sa)
    if (_attachments.size() != rhs._attachments.size()) return _attachments.size() < rhs._attachments.size() ? -1 : 1;
    AttachmentMap::const_iterator litr = _attachments.begin();
    AttachmentMap::const_iterator ritr = rhs._attachments.begin();
    // The sizes are equal at this point, so checking one iterator for the end is enough for both.
    for (; litr != _attachments.end(); ++litr, ++ritr)
    {
        if (litr->first != ritr->first) return litr->first < ritr->first ? -1 : 1;
        if (int r = litr->second.compare(ritr->second)) return r;
    }
    return 0;
}

void FrameBufferObject::apply(State& state) const
{
    apply(state, READ_DRAW_FRAMEBUFFER);
}

// Binds the frame buffer for the state's context, which has to be current. The first use, or one
// after dirtyAll(), also creates what is missing, attaches it and checks the result; later calls
// only bind.
void FrameBufferObject::apply(State& state, BindTarget target) const
{
    const unsigned int contextID = state.getContextID();
    FBOExtensions* ext = FBOExtensions::instance(contextID, true);
    if (!ext || !ext->isSupported())
    {
        notify(WARN) << "FrameBufferObject::apply(): frame-buffer objects are not supported by context " << contextID << std::endl;
        return;
    }

    const GLenum bindTarget = static_cast<GLenum>(target);
    // Having no attachments means rendering to the context's default frame buffer, so no GL object
    // is made.
    if (_attachments.empty())
    {
        ext->glBindFramebufferEXT(bindTarget, 0);
        return;
    }

    PerContext& pc = _perContext[contextID];
    // A combination this context rejected is not built and reported again on each apply();
    // dirtyAll() or releaseGLObjects() clears the mark.
    if (pc.unsupported)
    {
        ext->glBindFramebufferEXT(bindTarget, 0);
        return;
    }

    GLuint& fboID = pc.fboID;
    if (fboID == 0)
    {
        ext->glGenFramebuffersEXT(1, &fboID);
        if (fboID == 0)
        {
            notify(WARN) << "FrameBufferObject::apply(): no frame buffer could be created" << std::endl;
            return;
        }
        // A new frame buffer has nothing attached, whatever the flag said before.
        pc.dirtyAttachments = true;
    }

    // Missing textures are created before the frame buffer is bound, because attach() below looks
    // up their GL ids.
    const bool attach = pc.dirtyAttachments;
    if (attach)
        for (const auto& entry : _attachments) entry.second.createRequiredTexturesAndApplyGenerateMipMap(state, ext);

    ext->glBindFramebufferEXT(bindTarget, fboID);
    if (!attach) return;

    for (const auto& entry : _attachments)
    {
        GLenum points[2];
        const int n = attachmentPoints(entry.first, points);
        // A packed depth-stencil attachment goes to both the depth and the stencil point; the
        // others take one.
        for (int i = 0; i < n; ++i) entry.second.attach(state, bindTarget, points[i], ext);
    }
    // Cleared even if the check below fails; from then on pc.unsupported decides what apply()
    // does.
    pc.dirtyAttachments = false;

    const GLenum status = ext->glCheckFramebufferStatusEXT(bindTarget);
    // One value shared by all contexts, so it holds the outcome of the latest check, whichever
    // context made it.
    _lastStatus = status;
    if (status != GL_FRAMEBUFFER_COMPLETE)
    {
        notify(WARN) << "FrameBufferObject::apply(): frame buffer " << statusText(status) << " (status 0x" << std::hex
                     << status << std::dec << "); frame buffer 0 is bound instead" << std::endl;
        pc.unsupported = true;
        // Frame buffer 0 is bound before the name is queued, so the rejected one is no longer in
        // use. The name has to be queued before it is zeroed, and zeroing it makes a later retry
        // start with a new frame buffer.
        ext->glBindFramebufferEXT(bindTarget, 0);
        scheduleGLObjectForDeletion(contextID, GLObjectKind::FRAMEBUFFER, fboID);
        fboID = 0;
    }
}

void FrameBufferObject::resizeGLObjectBuffers(unsigned int maxSize)
{
    // Per-context storage grows by itself; the render buffers are told all the same.
    for (auto& entry : _attachments)
        if (entry.second.getRenderBuffer()) entry.second.getRenderBuffer()->resizeGLObjectBuffers(maxSize);
}

// Besides its own names this releases the attached render buffers, including any shared with
// another frame-buffer object; textures are left alone. A null state means all contexts.
void FrameBufferObject::releaseGLObjects(State* state) const
{
    // Resets the slot completely, the unsupported mark included, so the next apply() builds and
    // checks the frame buffer afresh.
    auto release = [](unsigned int contextID, PerContext& pc) {
        if (pc.fboID) scheduleGLObjectForDeletion(contextID, GLObjectKind::FRAMEBUFFER, pc.fboID);
        pc.fboID = 0;
        pc.dirtyAttachments = true;
        pc.unsupported = false;
    };
    if (!state) _perContext.forEach(release);
    else if (PerContext* pc = _perContext.find(state->getContextID())) release(state->getContextID(), *pc);
    for (const auto& entry : _attachments)
        if (entry.second.getRenderBuffer()) entry.second.getRenderBuffer()->releaseGLObjects(state);
}

// Only queues the name, so the context need not be current.
void FrameBufferObject::deleteFrameBufferObject(unsigned int contextID, GLuint fbo)
{
    scheduleGLObjectForDeletion(contextID, GLObjectKind::FRAMEBUFFER, fbo);
}

void FrameBufferObject::flushDeletedFrameBufferObjects(unsigned int contextID, double currentTime, double& availableTime)
{
    // Like the render-buffer version, this passes no object kind, so it is not limited to frame
    // buffers.
    flushDeletedGLObjects(contextID, currentTime, availableTime);
}

void FrameBufferObject::discardDeletedFrameBufferObjects(unsigned int contextID)
{
    discardAllDeletedGLObjects(contextID);
}

}
