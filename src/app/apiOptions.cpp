#include "app/apiOperations.h"

// Operations on options and endpoints.

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/abstractEncoder.h"
#include "config/config.h"

namespace {

using uniString::utf8;

// The standard options getoptions reports, in this order.
const std::vector<std::string>& standardOptionTable() {
    static const std::vector<std::string> table = {
        "serverintrofile", "serverbackupfile", "log", "screenlog", "djdebug", "flashpolicyserverdebug",
        "fileconverterdebug", "flashpolicyserverport", "flashpolicyfile", "capturedebug", "shuffledebug",
        "vantordebug", "hlxdebug", "gaindebug", "playlistdebug", "mp3encdebug", "mp3decdebug", "resamplerdebug",
        "rgcalcdebug", "apidebug", "calendardebug", "sourcerelaydebug", "sourceandendpointmanagerdebug", "logfile",
        "streamtitle", "streamurl", "public", "genre", "aim", "irc", "icq", "shuffle", "autodumpsourcetime", "xfade",
        "xfadethreshold", "playlists", "archive", "djport", "djport2", "djcipher", "djbroadcasts", "djfilepattern",
        "adminport", "adminpassword", "adminuser", "capturedevice", "captureinput", "capturesamplerate",
        "capturechannels", "usemetadata", "metadatapattern", "applyreplaygain", "defaultreplaygain", "djreplaygain",
        "djcapture", "capturereplaygain", "calculatereplaygain", "replaygainrunahead", "replaygaintmpdir",
        "replaygaindontwrite", "enhancereplaygain", "hlxmetadatafudgefactor", "vantormetadatafudgefactor",
        "vuimagedirectory", "vuimagesuffix", "vuimagemimetype", "configrewrite", "calendarfile", "calendarrewrite",
        "nextlookahead"};
    return table;
}

// Options naming files or folders. Through the API one could otherwise have
// any readable file served at "/crossdomain.xml" without credentials, or any
// file written at shutdown.
bool onlyInConfigurationFile(const std::string& name) {
    static const std::set<std::string> names = {
        "logfile",  "calendarfile",    "playlists",       "archive",        "flashpolicyfile", "vuimagedirectory",
        "serverintrofile", "serverbackupfile", "replaygaintmpdir", "djbroadcasts", "inheritconfig"};
    return names.count(name) != 0;
}

std::string formText(apiForm& form, const char* name) { return form[name]; }

// The number fields of setendpoint: empty reads as 0 as before, except for
// the port, which the file would read as the default; anything else must be
// a whole number inside the field's range. What the encoder can use is
// checked on the record.
void checkEndpointNumbersTHROW(apiForm& form) {
    static const struct {
        const char* field;
        long long low, high;
        bool required;
    } kFields[] = {
        {"bitrate", 0, INT_MAX, false},      {"samplerate", 0, INT_MAX, false},    {"channels", 0, INT_MAX, false},
        {"quality", INT_MIN, INT_MAX, false}, {"mode", INT_MIN, INT_MAX, false},   {"protocol", 1, 3, false},
        {"port", 1, 65535, true},            {"streamid", INT_MIN, INT_MAX, false}, {"radiometadata", 0, 1, false},
        {"newmetadata", 0, 1, false},
    };
    for (const auto& f : kFields) {
        const auto it = form.find(f.field);
        if ((it == form.end() || it->second.empty()) && !f.required) continue;
        const std::string text = it == form.end() ? std::string() : it->second;
        const std::size_t digits = text[0] == '-' ? 1 : 0;
        const bool whole = text.size() > digits && text.size() - digits <= 18 &&
                           text.find_first_not_of("0123456789", digits) == std::string::npos;
        const long long value = whole ? formInteger(text) : 0;
        if (!whole || value < f.low || value > f.high)
            throw std::runtime_error(std::string("setEndpoint The field ") + f.field + " is not a whole number from " +
                                     std::to_string(f.low) + " to " + std::to_string(f.high));
    }
}

// The form field of setendpoint that sets the endpoint option.
std::string endpointFormField(const std::string& option) {
    if (option == "mp3quality") return "quality";
    if (option == "mp3mode") return "mode";
    return option;
}

void endpointToXML(const endpointConfig& e, std::string& text) {
    // The encoder text becomes an attribute and an element name: one from the
    // configuration file may hold anything.
    const std::string encoder = xmlEscaped(e.encoder);
    text += "<endpoint>\n<name>" + xmlEscaped(e.name) + "</name>\n";
    text += "<encoder type=\"" + encoder + "\">\n";
    text += xmlElement("bitrate", e.bitrate) + xmlElement("samplerate", e.samplerate) +
            xmlElement("channels", e.channels);
    text += "<" + encoder + ">\n";
    if (e.encoder == "mp3") text += xmlElement("quality", e.mp3quality) + xmlElement("mode", e.mp3mode);
    text += "</" + encoder + ">\n</encoder>\n";
    text += "<network protocol=\"" + std::to_string(static_cast<int>(e.outprotocol)) + "\">\n";
    // The port is stored in 16 bits; show it as the broadcaster uses it.
    text += xmlElement("ip", utf8(e.serverip)) +
            xmlElement("port", static_cast<int>(static_cast<std::uint16_t>(e.serverport)));
    if (e.outprotocol == serverProtocol_v1) {
        text += "<vantor>\n" + xmlElement("password", utf8(kHiddenSecret)) + "</vantor>\n";
    } else if (e.outprotocol == serverProtocol_v2 || e.outprotocol == serverProtocol_v21) {
        text += "<hlx>\n" + xmlElement("streamid", e.hlxstreamid) + xmlElement("userid", utf8(e.hlxuserid)) +
                xmlElement("auth", utf8(kHiddenSecret)) + xmlElement("radiometadata", e.hlxradiometadata) +
                xmlElement("newmetadata", e.hlxnewmetadata) + "</hlx>\n";
    }
    text += "</network>\n</endpoint>\n";
}

// Form fields whose value the debug copy of a test reply hides: the secret
// elements of the replies and the secret options.
bool isSecretFieldName(const std::string& name) {
    for (const char* secret : {"password", "auth", "adminpassword", "djcipher"})
        if (name == secret) return true;
    return g_config.isSecretOption(name);
}

// Refuses what the API may not set, before anything of the batch is applied;
// "****" sent back for a secret means the value stays.
std::vector<std::pair<std::string, std::string>> checkedOptionBatch(const apiForm& form) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& field : form) {
        g_config.getOptions({field.first}); // throws for an unknown or non-standard name
        if (onlyInConfigurationFile(field.first))
            throw std::runtime_error("The option " + field.first + " can only be set in the configuration file");
        if (field.second == kHiddenSecret && g_config.isSecretOption(field.first)) continue;
        pairs.push_back(field);
    }
    return pairs;
}

} // namespace

void API_test(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_test", request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<data>\n";
    std::string logged = text; // the debug copy, secrets masked
    for (const auto& field : form) {
        const std::string key = xmlElement("key", utf8(field.first));
        const std::string param = "<param>\n" + key + xmlElement("value", utf8(field.second)) + "</param>\n";
        text += param;
        logged += isSecretFieldName(field.first)
                      ? "<param>\n" + key + xmlElement("value", utf8(kHiddenSecret)) + "</param>\n"
                      : param;
    }
    text += "</data>\n";
    logged += "</data>\n</response>\n";
    if (g_config.apidebug()) kApiTag.debug(maskSecretElements(logged));
    finishReply(request, text, false);
}

void API_getoptions(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_getoptions", request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<data>\n<options>\n";
    try {
        text += g_config.getOptionsXML(standardOptionTable(), [](const std::string& name, const std::string& value) {
            return xmlElement(name, utf8(g_config.isSecretOption(name) ? std::string(kHiddenSecret) : value));
        });
    } catch (const std::exception& e) {
        kApiTag.error(std::string("Internal error in API_getoptions() call ") + e.what());
        text += xmlElement("error", e.what());
    }
    text += "</options>\n</data>\n";
    finishReply(request, text);
}

void API_setoptions(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_setoptions", request, form, seq, true)) return;
    std::string text = replyOpening(seq);
    form.erase("op");
    form.erase("seq");
    try {
        g_config.setOptions(checkedOptionBatch(form));
    } catch (const std::exception& e) {
        text += xmlElement("error", e.what());
    }
    // After the error: a restart-required change of this very batch shows.
    text += restartElement();
    finishReply(request, text);
}

void API_getendpoints(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_getendpoints", request, form, seq)) return;
    const auto field = form.find("name");
    const std::string name = field == form.end() ? std::string() : field->second;
    std::string text = replyOpening(seq) + restartElement() + "<data>\n<endpointlist>\n";
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);
    for (const endpointConfig& e : endpoints)
        if (name.empty() || e.name == name) endpointToXML(e, text);
    text += "</endpointlist>\n</data>\n";
    finishReply(request, text);
}

void API_setendpoint(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_setendpoint", request, form, seq, true)) return;
    endpointConfig e;
    e.name = formText(form, "name");
    e.encoder = formText(form, "encoder");
    e.bitrate = formInt(formText(form, "bitrate"));
    e.samplerate = formInt(formText(form, "samplerate"));
    e.channels = formInt(formText(form, "channels"));
    e.mp3quality = formInt(formText(form, "quality"));
    e.mp3mode = formInt(formText(form, "mode"));
    e.outprotocol = static_cast<serverProtocol>(formInt(formText(form, "protocol")));
    e.serverip = formText(form, "ip");
    e.serverport = formInt(formText(form, "port"));
    e.password = formText(form, "password");
    e.hlxstreamid = formInt(formText(form, "streamid"));
    e.hlxuserid = formText(form, "userid");
    e.hlxauth = formText(form, "auth");
    e.hlxradiometadata = formInt(formText(form, "radiometadata")) != 0;
    e.hlxnewmetadata = formInt(formText(form, "newmetadata")) != 0;

    std::string text = replyOpening(seq);
    if (!isEncoderName(e.encoder)) {
        text += restartElement() + "<error>Unknown encoder type " + xmlEscaped(e.encoder) + "</error>\n";
        finishReply(request, text);
        return;
    }
    try {
        checkEndpointNumbersTHROW(form);
    } catch (const std::exception& error) {
        text += restartElement() + xmlElement("error", error.what()) + "\n";
        finishReply(request, text);
        return;
    }
    try {
        // The file would give an endpoint without a name "endpoint" + N.
        if (e.name.empty()) throw std::runtime_error("setEndpoint The field name is empty");
        // Stored as it is, an encoder the settings cannot make would fail
        // only at the restart, and leave the endpoint without audio.
        std::string option;
        const std::string problem = encoderSettingsProblem(e, &option);
        if (!problem.empty())
            throw std::runtime_error("setEndpoint The field " + endpointFormField(option) +
                                     " does not fit the encoder: " + problem);
        g_config.setEndpoint(e, kHiddenSecret);
    } catch (const std::exception& error) {
        text += restartElement() + xmlElement("error", error.what()) + "\n";
        finishReply(request, text);
        return;
    }
    text += restartElement();
    endpointToXML(e, text);
    finishReply(request, text);
}

void API_deleteendpoint(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_deleteendpoint", request, form, seq, true)) return;
    const std::string name = formText(form, "name");
    std::string text = replyOpening(seq);
    endpointConfig removed;
    if (g_config.deleteEndpoint(name, removed))
        endpointToXML(removed, text);
    else
        text += "<error>Endpoint " + xmlEscaped(name) + " not found</error>\n";
    text += restartElement();
    finishReply(request, text);
}
