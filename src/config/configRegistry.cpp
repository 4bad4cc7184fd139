// Option storage, the generated accessors and registry operations, and the
// filling of the two registries.

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "config/configStorage.h"
#include "support/sync.h"

namespace {

// Text to value. Numbers follow atoi/atof: text that is not a number reads as 0.
template <typename T>
T parseText(const std::string& text);

// The general template is only declared, so an option of a new type needs its own specialisation
// here. Reading stops at the first character that does not fit: "128k" gives 128.
template <>
int parseText<int>(const std::string& text) {
    return std::atoi(text.c_str());
}
template <>
unsigned parseText<unsigned>(const std::string& text) {
    return static_cast<unsigned>(std::atoi(text.c_str())); // -1 gives 4294967295
}
template <>
short parseText<short>(const std::string& text) {
    // The low 16 bits are kept: 70000 gives 4464.
    return static_cast<short>(static_cast<unsigned short>(std::atoi(text.c_str())));
}
// The enum has a fixed underlying type, so any int is a valid value of it: "7" is kept as 7 rather
// than refused or replaced.
template <>
serverProtocol parseText<serverProtocol>(const std::string& text) {
    return static_cast<serverProtocol>(std::atoi(text.c_str()));
}
template <>
double parseText<double>(const std::string& text) {
    return std::atof(text.c_str());
}
// Any number but 0 reads as true, so "2" is accepted and comes back from valueToText as "1".
template <>
bool parseText<bool>(const std::string& text) {
    return std::atoi(text.c_str()) != 0; // "yes" and "true" read as false
}
template <>
std::string parseText<std::string>(const std::string& text) {
    return text;
}

std::string valueToText(int v) {
    return std::to_string(v);
}
std::string valueToText(unsigned v) {
    return std::to_string(v);
}
std::string valueToText(short v) {
    // Ports are the one short option: their 16 bits read back unsigned, or
    // a port above 32767 would be rewritten as a negative number the reader
    // refuses.
    return std::to_string(static_cast<unsigned short>(v));
}
// Written as a plain number, so a protocol value without a name in the enum keeps its number.
std::string valueToText(serverProtocol v) {
    return std::to_string(static_cast<int>(v));
}
std::string valueToText(double v) {
    // The stream's default format: 6 significant digits, 6.0 prints as 6.
    std::ostringstream out;
    // A new stream takes the global locale, which could print 0.5 as "0,5" or group the digits of
    // large numbers; the classic one always writes a dot.
    out.imbue(std::locale::classic());
    out << v;
    return out.str();
}
std::string valueToText(bool v) {
    return v ? "1" : "0";
}
std::string valueToText(const std::string& v) {
    return v;
}

// Shows what a text becomes once stored and read back: for a bool "yes" gives "0", for an int
// "abc" gives "0", for a short "70000" gives "4464".
template <typename T>
std::string textAsRead(const std::string& text) {
    return valueToText(parseText<T>(text));
}

} // namespace

// Atomic, so it can be read without the lock that setEndpoint and deleteEndpoint hold when they
// set it.
std::atomic<bool> g_restartNeeded(false);

// Returns a copy in ascending order, since the map is sorted by instance; entries marked false are
// left out. The shared lock ends on return, so a caller can walk the list while calling methods
// that take m_valueLock.
std::vector<std::size_t> config::presentOf(const std::map<std::size_t, bool>& present) const {
    std::shared_lock<std::shared_mutex> guard(m_valueLock);
    std::vector<std::size_t> out;
    for (const auto& p : present)
        if (p.second)
            out.push_back(p.first);
    return out;
}

// Per-kind pieces of the generated members.
#define VT_CFG_PRESENT_SINGLE(ident) nullptr
#define VT_CFG_PRESENT_HIDDEN(ident) nullptr
// Only the multi-instance kinds record which instances are present; the other two hand a null
// pointer to setIndexedValue and clearValues.
#define VT_CFG_PRESENT_MULTI(ident) &m_##ident##Present
#define VT_CFG_PRESENT_ENDPOINT(ident) &m_##ident##Present
#define VT_CFG_PRESENT_LIST_SINGLE(ident) std::vector<std::size_t>()
#define VT_CFG_PRESENT_LIST_HIDDEN(ident) std::vector<std::size_t>()
#define VT_CFG_PRESENT_LIST_MULTI(ident) presentOf(m_##ident##Present)
#define VT_CFG_PRESENT_LIST_ENDPOINT(ident) presentOf(m_##ident##Present)
#define VT_CFG_ISMULTI_SINGLE false
#define VT_CFG_ISMULTI_HIDDEN false
#define VT_CFG_ISMULTI_MULTI true
#define VT_CFG_ISMULTI_ENDPOINT true

// A single option lives in slot 0, so its accessor takes no instance.
#define VT_CFG_DEFINE_ACCESSOR_SINGLE(ident, type) \
    type config::ident() const { return fetchOption(m_##ident, 0, default_##ident()); }
// Empty on purpose of the kind: a hidden option gets no typed accessor and is reached by the text
// functions that VT_CFG_DEFINE makes for every kind.
#define VT_CFG_DEFINE_ACCESSOR_HIDDEN(ident, type)
#define VT_CFG_DEFINE_ACCESSOR_MULTI(ident, type) \
    type config::ident(std::size_t instance) const { return fetchOption(m_##ident, instance, default_##ident()); }
// Endpoint options also get a typed setter, which assignEndpoint uses to store values without a
// trip through text. It passes the presence map, as the text setter does.
#define VT_CFG_DEFINE_ACCESSOR_ENDPOINT(ident, type) \
    VT_CFG_DEFINE_ACCESSOR_MULTI(ident, type)      \
    void config::assign_##ident(std::size_t instance, const type& value) { \
        setIndexedValue(m_##ident, &m_##ident##Present, instance, value, default_##ident()); \
    }

// Makes the members of one option from its table row; the kind picks the pieces above. The default
// is a local static, built on first use, so it is ready even during static initialisation and can
// be returned by reference. For single and hidden options _getText ignores the instance and
// _instanceCount is 1; for the others the count includes the unused slot 0, so loops start at 1
// and stop below it.
#define VT_CFG_DEFINE(kind, ident, key, type, def, group, restart, notify, flags)                        \
    const type& config::default_##ident() {                                                              \
        static const type value(def);                                                                    \
        return value;                                                                                    \
    }                                                                                                    \
    VT_CFG_DEFINE_ACCESSOR_##kind(ident, type)                                                           \
    void config::ident##_setText(std::size_t instance, const std::string& text) {                        \
        setIndexedValue(m_##ident, VT_CFG_PRESENT_##kind(ident), instance, parseText<type>(text),        \
                        default_##ident());                                                              \
    }                                                                                                    \
    std::string config::ident##_getText(std::size_t instance) const {                                    \
        return valueToText(fetchOption(m_##ident, VT_CFG_ISMULTI_##kind ? instance : 0, default_##ident())); \
    }                                                                                                    \
    std::size_t config::ident##_instanceCount() const {                                                  \
        return VT_CFG_ISMULTI_##kind ? countValues(m_##ident) : 1;                                       \
    }                                                                                                    \
    bool config::ident##_isMultiInstance() const { return VT_CFG_ISMULTI_##kind; }                       \
    std::string config::ident##_defaultText() const { return valueToText(default_##ident()); }           \
    void config::ident##_clear() { clearValues(m_##ident, VT_CFG_PRESENT_##kind(ident)); }              \
    std::vector<std::size_t> config::ident##_presentInstances() const {                                  \
        return VT_CFG_PRESENT_LIST_##kind(ident);                                                        \
    }

// Both tables go through the same macro, so own and server options have the same set of text
// functions and differ only in the map that registerOptions puts them in.
VT_OWN_OPTIONS(VT_CFG_DEFINE)
VT_SERVER_OPTIONS(VT_CFG_DEFINE)

#define VT_CFG_REGISTER(kind, ident, key, type, def, group_, restart, notify, flags) \
    {                                                                               \
        optionEntry e;                                                              \
        e.setText = &config::ident##_setText;                                       \
        e.getText = &config::ident##_getText;                                       \
        e.instanceCount = &config::ident##_instanceCount;                           \
        e.isMultiInstance = &config::ident##_isMultiInstance;                       \
        e.defaultText = &config::ident##_defaultText;                               \
        e.clear = &config::ident##_clear;                                           \
        e.presentInstances = &config::ident##_presentInstances;                     \
        e.changeNotify = &notify;                                                   \
        e.requiresRestart = restart;                                                \
        e.group = group_;                                                           \
        e.secret = ((flags) & VT_OPT_SECRET) != 0;                                  \
        e.pathValue = ((flags) & VT_OPT_PATH) != 0;                                 \
        e.valueKind = optionKindOf(static_cast<const type*>(nullptr));              \
        e.flag = e.valueKind == optionKind::flag || ((flags) & VT_OPT_FLAG) != 0;   \
        e.textAsRead = &textAsRead<type>;                                           \
        VT_CFG_TARGET_MAP[key] = e;                                                 \
    }

void config::registerOptions() {
// VT_CFG_REGISTER names its map through this macro, which is expanded only where an option is
// registered; redefining it between the tables lets one body fill both maps. Within a map, a
// repeated key replaces the earlier entry.
#define VT_CFG_TARGET_MAP m_optionMap
    VT_OWN_OPTIONS(VT_CFG_REGISTER)
#undef VT_CFG_TARGET_MAP
#define VT_CFG_TARGET_MAP m_serverOptionMap
    VT_SERVER_OPTIONS(VT_CFG_REGISTER)
#undef VT_CFG_TARGET_MAP
}

// The lock must exist before any method dereferences m_lock, and the maps are filled here so that
// lookups such as isSecretOption work once construction ends.
config::config() : m_lock(new WEX_namespace::mutex) {
    registerOptions();
}

config::~config() = default;

bool config::passwordInstanceExists(std::size_t instance) const {
    std::shared_lock<std::shared_mutex> guard(m_valueLock);
    // Uses find because operator[] could insert an entry, which a const method under a shared lock
    // must not do. An entry marked false counts as absent, and getEndpoint then reports no
    // endpoint.
    auto it = m_passwordPresent.find(instance);
    return it != m_passwordPresent.end() && it->second;
}

// The first entry of the list counts as the main file; with no files the result is an empty
// string.
std::string config::mainConfigFile() const {
    return m_configFiles.empty() ? std::string() : m_configFiles.front();
}

void config::setCaptureOption() {
    capture_setText(0, "1");
}

// Stores an explicit "0" instead of calling the clear function, which would drop the value and
// leave the option to its default.
void config::clearCaptureOption() {
    capture_setText(0, "0");
}

// A name is secret if either map marks it so: a plain entry in the first map does not stop the
// search of the second. An unknown name gives false.
bool config::isSecretOption(const std::string& name) const {
    auto it = m_optionMap.find(name);
    if (it != m_optionMap.end() && it->second.secret)
        return true;
    it = m_serverOptionMap.find(name);
    return it != m_serverOptionMap.end() && it->second.secret;
}

// Built during static initialisation, whose order between source files is not fixed, so static
// objects elsewhere must not use it in their constructors.
config g_config;
