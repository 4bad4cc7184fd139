/*
 * Tests the inputs from highest to lowest priority and returns at the first on the air, so later
 * ones are not asked.
 */
#include "audio/sourceSelector.h"

#include "support/thread.h"

activeSource sourceSelector::current() const
{
    if (stopFlag()) return activeSource();
    if (m_captureActive.load()) return activeSource::capture();
    std::string name;
    if (m_dj && m_dj->onAir(name)) return activeSource::dj(uniString::utf8(name));
    name.clear();
    if (m_relay && m_relay->onAir(name)) return activeSource::relay();
    return activeSource::playlist();
}
