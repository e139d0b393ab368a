// Private hooks between the GL state sources: what the discarding of a context id's GL data
// reaches besides the extension tables. Not installed.
#ifndef KIV_SRC_GLSTATE_GLSTATEINTERNAL_H
#define KIV_SRC_GLSTATE_GLSTATEINTERNAL_H

namespace kiv {

/** Forgets the frame-buffer-object table of a context id (its context is gone), so the id's
  * next context builds its own from its own extension table. No GL call. */
void discardFBOExtensions(unsigned int contextID);

}

#endif
