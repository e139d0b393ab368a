/*
 * Gives the kiv version and this library's name through C linkage.
 */
#include <kivUtil/Version>

#include <kiv/Version>

extern "C" {

const char* kivUtilGetVersion()
{
    return kivGetVersion();
}

const char* kivUtilGetLibraryName()
{
    return "Tarnwick Util (Utility) Library";
}

}
