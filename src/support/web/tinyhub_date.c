/* timegm() and tm_zone */
#define _GNU_SOURCE

#include "support/web/tinyhub_private.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static const char *const tinyhub_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const tinyhub_weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

/* Names are matched by prefix, so "UT" and "UTC" both give 0. A numeric zone needs a sign and four
   digits: "-0530" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800. The value 1 can stand for
   an unknown zone because every real offset here is a multiple of 60. */
int tinyhub_zone_offset(const char *zone)
{
    static const struct {
        const char *name;
        int offset;
    } zones[] = {{"GMT", 0},       {"EDT", -14400}, {"PST", -28800}, {"EST", -18000}, {"CDT", -18000},
                 {"MST", -25200},  {"PDT", -25200}, {"CST", -21600}, {"MDT", -21600}};
    size_t i;
    if (strncmp(zone, "UT", 2) == 0)
        return 0;
    for (i = 0; i < sizeof zones / sizeof zones[0]; ++i)
        if (strncmp(zone, zones[i].name, 3) == 0)
            return zones[i].offset;
    if ((zone[0] == '+' || zone[0] == '-') && isdigit((unsigned char)zone[1]) && isdigit((unsigned char)zone[2]) &&
        isdigit((unsigned char)zone[3]) && isdigit((unsigned char)zone[4])) {
        int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        int offset = hours * 3600 + minutes * 60;
        return zone[0] == '-' ? -offset : offset;
    }
    return 1;
}

/* Zero-based, as tm_mon wants it; only the first three letters count, in exactly this case, so
   "November" gives 10 and "nov" gives -1. */
static int tinyhub_month(const char *word)
{
    int i;
    for (i = 0; i < 12; ++i)
        if (strncmp(word, tinyhub_months[i], 3) == 0)
            return i;
    return -1;
}

/* hh:mm:ss; fewer than two ':' make the time invalid (-1s). */
static void tinyhub_time_of_day(const char *word, int *hour, int *minute, int *second)
{
    const char *end = word, *first, *second_colon;
    /* The search for ':' stops at the end of this word, so a colon further on in the date cannot
       complete a time. */
    while (*end != '\0' && !isspace((unsigned char)*end))
        ++end;
    first = memchr(word, ':', (size_t)(end - word));
    second_colon = first ? memchr(first + 1, ':', (size_t)(end - first - 1)) : NULL;
    if (second_colon == NULL)
        return;
    *hour = tinyhub_atoi(word);
    *minute = tinyhub_atoi(first + 1);
    *second = tinyhub_atoi(second_colon + 1);
}

time_t tinyhub_parse_date(const char *text)
{
    int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1, zone = 1, word = 1;
    const char *p = text;
    struct tm tm;

    /* The weekday is skipped unread, since parsing starts at the first digit. In "Sun, 06 Nov 1994
       08:49:37 GMT" word 1 is "06", and the loop then takes month 10, year 94, the time and zone
       0. */
    while (*p != '\0' && !isdigit((unsigned char)*p))
        ++p;
    if (*p != '\0') {
        day = tinyhub_atoi(p);
        for (;;) {
            while (*p != '\0' && !isspace((unsigned char)*p))
                ++p;
            while (*p != '\0' && isspace((unsigned char)*p))
                ++p;
            if (*p == '\0')
                break;
            ++word;
            if (word == 2) {
                month = tinyhub_month(p);
            } else if (word == 3) {
                year = tinyhub_atoi(p);
                /* tinyhub_atoi can return INT_MIN, from which 1900 cannot be subtracted without
                   overflow, so low values become -1 first. A two-digit year such as 94 turns
                   negative and fails the check below. */
                year = year < -1 ? -1 : year - 1900;
            } else if (word == 4) {
                tinyhub_time_of_day(p, &hour, &minute, &second);
            } else if (word == 5) {
                zone = tinyhub_zone_offset(p);
            } else {
                puts("Parsing error converting Date !");
                break;
            }
        }
    }
    /* Fields that were missing or unreadable still hold their -1, or 1 for the zone, so this one
       test covers short dates as well as values out of range. */
    if (day < 1 || day > 31 || month < 0 || month > 11 || year < 0 || year > 2000 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59 || zone == 1) {
        puts("Invalid Date format!");
        return 0;
    }
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = day;
    tm.tm_mon = month;
    tm.tm_year = year;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    /* the fields are the date's own zone time: as UTC, less its offset, on
     * any host whatever its zone */
    return timegm(&tm) - zone;
}

char *tinyhub_format_date(time_t when, char *buffer, int gmt)
{
    struct tm tm;
    const char *zone = "GMT";
    if (gmt) {
        gmtime_r(&when, &tm);
    } else {
        localtime_r(&when, &tm);
        zone = tm.tm_zone ? tm.tm_zone : "";
    }
    /* The names come from the tables above, not from strftime, so the host's locale does not
       change them. */
    snprintf(buffer, 64, "%s, %02d %s %d %02d:%02d:%02d %s", tinyhub_weekdays[tm.tm_wday % 7], tm.tm_mday,
             tinyhub_months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
    return buffer;
}

char *tinyhub_base64(const char *text, char *out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char *in = (const unsigned char *)text;
    size_t n = strlen(text), i, o = 0;
    /* Three bytes make 24 bits, cut into four indexes of 6 bits: "Man" gives 19, 22, 5, 46, which
       is "TWFu". The test is i + 2 < n because n - 2 would wrap for texts shorter than two bytes. */
    for (i = 0; i + 2 < n; i += 3) {
        unsigned v = ((unsigned)in[i] << 16) | ((unsigned)in[i + 1] << 8) | in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    /* One or two bytes left over are padded with zero bits, and '=' fills the group up to four
       characters: "M" gives "TQ==" and "Ma" gives "TWE=". */
    if (n - i == 1) {
        unsigned v = (unsigned)in[i] << 16;
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        unsigned v = ((unsigned)in[i] << 16) | ((unsigned)in[i + 1] << 8);
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}
