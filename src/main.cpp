#include "dorvilek.h"

int main(int argc, char** argv) { return run_extractor(argc, argv); }
