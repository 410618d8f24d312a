/*
 * Process entry: passes the arguments and the embedded front-end assets to Main.
 */
#include "app/launch/app.h"

int main(int argc, char** argv) { return quarlo::app::Main(argc, argv, quarlo::app::EmbeddedAssets()); }
