/*
 * Hands the process over to Application::run and returns its exit code.
 */
#include "Quandrel/app/Application.h"

int main(int argc, char** argv)
{
    return quandrel::Application::run(argc, argv);
}
