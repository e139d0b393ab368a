/*
 * Collects help texts for options, environment variables and input bindings, and prints them as
 * aligned, wrapped columns. The add methods fill one map of explanations per type, with separate
 * maps for default values; write copies the maps out one by one and passes them to
 * getFormattedString. A single mutex guards all the strings and maps. The public accessors take it
 * themselves, while mapOf and defaultsOf expect the caller to hold it, and since std::mutex is not
 * recursive, no method may call a locking one while it holds the lock.
 */
#include <kiv/ApplicationUsage>

#include <kiv/Notify>

#include <algorithm>
#include <sstream>

namespace kiv {

ApplicationUsage* ApplicationUsage::instance()
{
    // Created on first use and kept until the process ends, so that libraries can
    // register at load time and read it at unload time in any order.
    static ApplicationUsage* s_instance = []() {
        ApplicationUsage* usage = new ApplicationUsage;
        // This reference is never released, so ref_ptrs to the instance can come and go without
        // the count falling to zero.
        usage->ref();
        return usage;
    }();
    return s_instance;
}

ApplicationUsage::ApplicationUsage() : Referenced(true) {}

ApplicationUsage::ApplicationUsage(const std::string& commandLineUsage)
    : Referenced(true), _commandLineUsage(commandLineUsage)
{
}

void ApplicationUsage::setApplicationName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _applicationName = name;
}

std::string ApplicationUsage::getApplicationName() const
{
    // The string is returned by value, copied under the lock, so the caller's text is unaffected
    // by a later set.
    std::lock_guard<std::mutex> lock(_mutex);
    return _applicationName;
}

void ApplicationUsage::setDescription(const std::string& description)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _description = description;
}

std::string ApplicationUsage::getDescription() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _description;
}

void ApplicationUsage::setCommandLineUsage(const std::string& usage)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _commandLineUsage = usage;
}

std::string ApplicationUsage::getCommandLineUsage() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _commandLineUsage;
}

// The pointer leads into a guarded member, so it may be used only while the caller holds _mutex. A
// type that is not exactly one of the three gives null, and so does a combination of them.
ApplicationUsage::UsageMap* ApplicationUsage::mapOf(Type type)
{
    switch (type)
    {
        case COMMAND_LINE_OPTION: return &_commandLineOptions;
        case ENVIRONMENTAL_VARIABLE: return &_environmentalVariables;
        case KEYBOARD_MOUSE_BINDING: return &_keyboardMouse;
        default: return nullptr;
    }
}

const ApplicationUsage::UsageMap* ApplicationUsage::mapOf(Type type) const
{
    // The cast only shares the switch; the result is const again, and the non-const version
    // changes nothing.
    return const_cast<ApplicationUsage*>(this)->mapOf(type);
}

ApplicationUsage::UsageMap* ApplicationUsage::defaultsOf(Type type)
{
    switch (type)
    {
        case COMMAND_LINE_OPTION: return &_commandLineOptionsDefaults;
        case ENVIRONMENTAL_VARIABLE: return &_environmentalVariablesDefaults;
        // Keyboard and mouse bindings have no defaults map, so they end here as well.
        default: return nullptr;
    }
}

const ApplicationUsage::UsageMap* ApplicationUsage::defaultsOf(Type type) const
{
    return const_cast<ApplicationUsage*>(this)->defaultsOf(type);
}

void ApplicationUsage::addUsageExplanation(Type type, const std::string& option, const std::string& explanation)
{
    if (option.empty())
    {
        notify(WARN) << "ApplicationUsage::addUsageExplanation(): empty option name ignored" << std::endl;
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    UsageMap* map = mapOf(type);
    if (!map)
    {
        notify(WARN) << "ApplicationUsage::addUsageExplanation(): unknown usage type " << int(type)
                     << " for \"" << option << "\" ignored" << std::endl;
        return;
    }
    (*map)[option] = explanation;
}

void ApplicationUsage::addCommandLineOption(const std::string& option, const std::string& explanation,
                                            const std::string& defaultValue)
{
    // Must run before the lock below is taken, because it locks _mutex itself. Explanation and
    // default are therefore stored in two separate steps.
    addUsageExplanation(COMMAND_LINE_OPTION, option, explanation);
    // The empty option has already been reported by the call above. An empty default is not
    // stored, so a default registered earlier for the same option stays.
    if (option.empty() || defaultValue.empty()) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _commandLineOptionsDefaults[option] = defaultValue;
}

void ApplicationUsage::addEnvironmentalVariable(const std::string& option, const std::string& explanation,
                                                const std::string& defaultValue)
{
    // Follows the same order as addCommandLineOption: this call locks and unlocks _mutex before
    // the default is stored.
    addUsageExplanation(ENVIRONMENTAL_VARIABLE, option, explanation);
    if (option.empty() || defaultValue.empty()) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _environmentalVariablesDefaults[option] = defaultValue;
}

void ApplicationUsage::addKeyboardMouseBinding(const std::string& option, const std::string& explanation)
{
    addUsageExplanation(KEYBOARD_MOUSE_BINDING, option, explanation);
}

ApplicationUsage::UsageMap ApplicationUsage::getUsageMap(Type type) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const UsageMap* map = mapOf(type);
    // Returning a copy lets the caller walk the map without the lock. An unknown type yields an
    // empty map.
    return map ? *map : UsageMap();
}

ApplicationUsage::UsageMap ApplicationUsage::getUsageDefaults(Type type) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const UsageMap* map = defaultsOf(type);
    return map ? *map : UsageMap();
}

std::string ApplicationUsage::getFormattedString(const UsageMap& usageMap, unsigned int widthOfOutput,
                                                 bool showDefaults, const UsageMap& defaults)
{
    // Two columns: the options padded to the longest one, then the explanation wrapped
    // at word boundaries to the output width (at least 20 characters for the text).
    std::string::size_type optionWidth = 0;
    for (const auto& entry : usageMap) optionWidth = std::max(optionWidth, entry.first.size());
    const std::string::size_type indent = 2;
    const std::string::size_type textColumn = indent + optionWidth + 2;
    // With options of 3 and 6 characters the text starts at column 2 + 6 + 2 = 10. A width of 80
    // then leaves 70 for the text, while a width of 25 gives the minimum of 20 and lines longer
    // than asked for. Comparing before subtracting keeps the unsigned difference from wrapping
    // round.
    const std::string::size_type textWidth =
        widthOfOutput > textColumn + 20 ? widthOfOutput - textColumn : 20;

    std::ostringstream out;
    for (const auto& entry : usageMap)
    {
        std::string text = entry.second;
        if (showDefaults)
        {
            auto found = defaults.find(entry.first);
            if (found != defaults.end()) text += " (default: " + found->second + ")";
        }

        // The padding ends at textColumn for every option: for 3 characters and column 10 it is 10
        // - 2 - 3 = 5 blanks. The longest option still gets 2.
        out << std::string(indent, ' ') << entry.first << std::string(textColumn - indent - entry.first.size(), ' ');
        std::istringstream words(text);
        std::string word;
        std::string::size_type lineLength = 0;
        bool first = true;
        // Reading by words folds line breaks and repeated blanks in the explanation into single
        // spaces.
        while (words >> word)
        {
            // The 1 counts the blank before the word. With a text width of 20 and 15 characters on
            // the line, a word of 4 fits exactly and a word of 5 moves down. The first word of a
            // line is exempt, so an overlong word stands alone, unbroken.
            if (!first && lineLength + 1 + word.size() > textWidth)
            {
                out << "\n" << std::string(textColumn, ' ');
                lineLength = 0;
                first = true;
            }
            if (!first) { out << ' '; ++lineLength; }
            out << word;
            lineLength += word.size();
            first = false;
        }
        out << "\n";
    }
    return out.str();
}

void ApplicationUsage::write(std::ostream& output, unsigned int type, unsigned int widthOfOutput, bool showDefaults) const
{
    static const struct { Type type; const char* heading; } kSections[] = {
        {COMMAND_LINE_OPTION, "Options:"},
        {ENVIRONMENTAL_VARIABLE, "Environmental variables:"},
        {KEYBOARD_MOUSE_BINDING, "Keyboard and mouse bindings:"}};
    // No lock is held across this method; each getter locks for its own copy, so slow output does
    // not block other threads that register options.
    std::string description = getDescription();
    if (!description.empty()) output << description << "\n\n";
    std::string usage = getCommandLineUsage();
    if ((type & COMMAND_LINE_OPTION) && !usage.empty()) output << "Usage: " << usage << "\n\n";
    for (const auto& section : kSections)
    {
        // type is a set of bits, so several sections can be asked for in one call; they come out
        // in table order. The description above is written whatever the bits are.
        if (!(type & section.type)) continue;
        UsageMap map = getUsageMap(section.type);
        if (map.empty()) continue;
        output << section.heading << "\n"
               << getFormattedString(map, widthOfOutput, showDefaults, getUsageDefaults(section.type)) << "\n";
    }
}

}
