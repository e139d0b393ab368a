// Prints the notify level as a number, then sends one message of each severity, so the
// caller sees both the parsed level and which messages pass it.
#include <kiv/Notify>

#include <cstdio>

int main()
{
    std::printf("level %d\n", int(kiv::getNotifyLevel()));
    std::fflush(stdout);
    for (int severity = kiv::ALWAYS; severity <= kiv::DEBUG_FP; ++severity)
        kiv::notify(kiv::NotifySeverity(severity)) << "probe message " << severity << std::endl;
    return 0;
}
