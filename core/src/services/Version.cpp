/*
 * Gives the library version and name through unmangled C functions.
 */
#include <kiv/Version>

extern "C" {

const char* kivGetVersion()
{
    return KIV_VERSION_STRING;
}

const char* kivGetLibraryName()
{
    return "Tarnwick Core Library";
}

}
