#include "startup.h"

int main(int argc, char** argv) {
    return brivana::run(argc, argv);
}
