#pragma once
// The one check for a text that is about to be stored (a name, title, login,
// password, URL or path from the admin API or a file): it must come back
// unchanged from every file we write it to and every XML reply that shows it.

#include <cstddef>
#include <string>

// The configuration reader skips longer lines (the line feed not counted).
inline constexpr std::size_t kMaxStoredLineBytes = 64u << 10;
// The longest value a stored text may have: a statement's line also holds
// its name, an instance suffix and "=".
inline constexpr std::size_t kMaxFieldBytes = kMaxStoredLineBytes - 256;

// Empty when the text can be stored: well-formed UTF-8, no control character
// (U+0000-U+001F, U+007F-U+009F), no U+FFFE or U+FFFF (which XML cannot
// hold), at most maxBytes bytes. Otherwise why not, as a phrase that follows
// the field's name ("holds a control character (0x0A) at byte 4").
std::string fieldTextFault(const std::string& text, std::size_t maxBytes = kMaxFieldBytes);

// Throws std::runtime_error "The field <field> <fault>" when the text cannot
// be stored.
void checkFieldTextTHROW(const std::string& field, const std::string& text, std::size_t maxBytes = kMaxFieldBytes);

// The same for a value of the configuration file, whose reader trims blanks
// at both ends: such a value would come back as another one after a restart
// (a password that no longer matches, a name of blanks that reads as none).
std::string settingTextFault(const std::string& text, std::size_t maxBytes = kMaxFieldBytes);
void checkSettingTextTHROW(const std::string& field, const std::string& text, std::size_t maxBytes = kMaxFieldBytes);

// Empty text, or only blanks (space, tab).
bool isBlankText(const std::string& text) noexcept;
