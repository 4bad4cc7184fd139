#pragma once
// Titles on their way to a server carry no controls and no invisible
// characters (support/stringUtils withoutControls): whatever a DJ, a relay
// or a file's tags hold, a listener's player shows one line of plain text.
// The forms the two protocols send are cleaned in place, so that nothing
// else of them changes. No state: any thread.

#include <string>

namespace titleText {

// A plain title in URL form (as the title-update endpoint stores it): the
// characters of its decoded text that withoutControls changes are changed in
// the URL form, a control's bytes (escaped or not) becoming "%20" and an
// invisible character's going; every other byte stays as it came, its
// escapes included.
std::string plainTitleWithoutControls(const std::string& urlForm);

// An XML metadata document: in its text (between the tags) a control,
// raw or as a character reference, becomes a space and an invisible
// character goes. Line breaks and tabs that are only the layout between
// elements stay.
std::string xmlWithoutControls(const std::string& document);

} // namespace titleText
