// Standard options read and changed by name (the admin API), and the change
// callbacks that post main-thread messages.

#include <cstdlib>
#include <stdexcept>

#include "config/config.h"
#include "config/msgQueue.h"
#include "support/stringUtils.h"
#include "support/sync.h"

namespace {

void postCode(const mainThreadMessage& message) {
    if (g_msgQueue)
        g_msgQueue->post(message);
}

} // namespace

void noChangeNotify() {}
void onCaptureChange() {
    postCode(mainThreadMessage::captureClose());
}
void onAdminPortChange() {
    postCode(mainThreadMessage::adminServerRestart());
}
void onDJPortChange() {
    postCode(mainThreadMessage::djServerRestart());
}
void onVUImageChange() {
    postCode(mainThreadMessage::vuImageReload());
}
void onDJReplayGainChange() {
    postCode(mainThreadMessage::djReplayGainAdjust());
}
void onCaptureReplayGainChange() {
    postCode(mainThreadMessage::captureReplayGainAdjust());
}
void onFlashPolicyPortChange() {
    postCode(mainThreadMessage::flashPolicyServerRestart());
}
void onFlashPolicyFileChange() {
    // The admin HTTP server serves the policy file too.
    postCode(mainThreadMessage::flashPolicyServerRestart());
    postCode(mainThreadMessage::adminServerRestart());
}
void onBackupFileChange() {
    postCode(mainThreadMessage::loadBackupFile());
}
void onIntroFileChange() {
    postCode(mainThreadMessage::loadIntroFile());
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    return toLowerCopy(a) == toLowerCopy(b);
}

const optionEntry& config::standardOption(const std::string& name) const {
    auto it = m_optionMap.find(name);
    if (it == m_optionMap.end())
        throw std::runtime_error("Unknown option " + name);
    if (it->second.group != 0)
        throw std::runtime_error("The option " + name + " is not a standard option");
    return it->second;
}

std::vector<std::pair<std::string, std::string>> config::getOptions(const std::vector<std::string>& names) {
    stackLock guard(*m_lock);
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : names) {
        const optionEntry& e = standardOption(name);
        auto pending = m_pendingValues.find(name);
        out.emplace_back(name, pending != m_pendingValues.end() ? pending->second : (this->*e.getText)(0));
    }
    return out;
}

std::string config::getOptionsXML(
    const std::vector<std::string>& names,
    const std::function<std::string(const std::string&, const std::string&)>& element) {
    std::string out;
    for (const auto& option : getOptions(names))
        out += element(option.first, option.second);
    return out;
}

void config::setOptions(const std::vector<std::pair<std::string, std::string>>& pairs) {
    stackLock guard(*m_lock);
    // Every pair is checked before any is stored: a refused batch changes
    // nothing, so no change can miss its notification.
    std::vector<std::string> texts; // as each value reads back
    for (const auto& pair : pairs) {
        // A value is written back into the file as it is: it must read back
        // the same, and a number must be one its option can use.
        const optionEntry& e = standardOption(pair.first);
        const std::string fault = optionValueFault(pair.first, e.valueKind, pair.second);
        if (!fault.empty()) throw std::runtime_error("setOptions " + fault);
        // A number is kept in its own printing ("007" as 7, a flag's 2 as 1),
        // so that what is shown now is what the next start reads.
        texts.push_back(e.valueKind == optionKind::text ? pair.second : e.textAsRead(pair.second));
        if (e.valueKind == optionKind::real &&
            std::strtod(texts.back().c_str(), nullptr) != std::strtod(pair.second.c_str(), nullptr))
            throw std::runtime_error("setOptions The value of " + pair.first + " has more digits than a setting keeps (" +
                                     texts.back() + ")");
    }
    std::vector<void (*)()> callbacks; // distinct, in the order first met
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string& name = pairs[i].first;
        const std::string& text = texts[i];
        const optionEntry& e = standardOption(name);
        if (text == (this->*e.getText)(0))
            continue;
        if (e.requiresRestart) {
            m_pendingValues[name] = text;
            g_restartNeeded = true;
            continue;
        }
        (this->*e.setText)(0, text);
        bool known = false;
        for (auto cb : callbacks)
            known = known || cb == e.changeNotify;
        if (!known)
            callbacks.push_back(e.changeNotify);
    }
    for (auto cb : callbacks)
        if (cb)
            cb();
}

std::map<std::string, std::string> config::pendingValues() {
    stackLock guard(*m_lock);
    return m_pendingValues;
}
