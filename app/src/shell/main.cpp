// The desktop application's entry point: it only runs the application.
#include "application.hpp"

int main(int argc, char** argv) { app::shell::run_application(argc, argv); }
