/*
 * Builds a title from whole seconds, leaving sendTimeMs to derive the milliseconds.
 */
#include "audio/trackInfo.h"

trackInfo::trackInfo(const uniString::utf8& title, const metadata& tags, time_t sendTime)
    : m_title(title), m_metadata(tags), m_sendTime(sendTime)
{
}
