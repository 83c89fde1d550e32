#include "shell_app.h"

int main(int argc, char** argv) { return qv::desktop::run(argc, argv); }
