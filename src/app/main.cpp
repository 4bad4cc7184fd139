/*
 * Converts the command line to UTF-8 words and returns serviceMain's result as the exit code.
 */
#include <vector>

#include "app/service.h"
#include "support/processEntry.h"
#include "support/uniString.h"

int main(int argc, char* argv[]) {
    std::vector<uniString::utf8> words = commandLineWords(argc, argv);
    return serviceMain(words, &runService, &checkDaemonStart);
}
