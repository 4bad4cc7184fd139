/*
 * Expands a title pattern in one left-to-right pass; the shorter overload only fetches the pattern
 * and station fields from g_config, and the longer one works from its arguments alone.
 */
#include "metadata/displayTitle.h"

#include "config/config.h"

std::string formatDisplayTitle(const std::string& artist, const std::string& album, const std::string& title,
                               const std::string& year, const std::string& genre)
{
    return formatDisplayTitle(g_config.displaymetadatapattern(), artist, album, title, year, genre,
                              g_config.genre(), g_config.streamtitle(), g_config.streamurl());
}

std::string formatDisplayTitle(const std::string& pattern, const std::string& artist, const std::string& album,
                               const std::string& title, const std::string& year, const std::string& genre,
                               const std::string& stationGenre, const std::string& streamTitle,
                               const std::string& streamUrl)
{
    std::string out;
    bool escape = false;
    bool skipping = false;
    // Starts true so that a group before the first field is dropped; afterwards only an inserted
    // field changes it, not literal text.
    bool lastEmpty = true;

    auto insert = [&](const std::string& field) {
        out += field;
        lastEmpty = field.empty();
        escape = false;
    };

    for (const char c : pattern) {
        // Codes in a dropped group are passed over, so they leave lastEmpty as it was; the first
        // ']' ends the skip, and without one the rest of the pattern is lost.
        if (skipping && c != ']') continue;
        switch (c) {
        case '%':
            if (escape) {
                out += '%';
                escape = false;
            } else {
                escape = true;
            }
            break;
        case 'R': case 'A': case 'N': case 'Y': case 'G':
            if (!escape) {
                out += c;
                break;
            }
            insert(c == 'R' ? artist : c == 'A' ? album : c == 'N' ? title : c == 'Y' ? year : genre);
            break;
        case 'g': case 't': case 'u':
            if (!escape) {
                out += c;
                break;
            }
            insert(c == 'g' ? stationGenre : c == 't' ? streamTitle : streamUrl);
            break;
        case '[':
            // With "%R[ - ]%N", artist "A" and title "B" give "A - B"; an empty artist gives just
            // "B".
            if (lastEmpty) skipping = true;
            break;
        case ']':
            skipping = false;
            break;
        default:
            out += c;
            escape = false;
            break;
        }
    }
    return out;
}
