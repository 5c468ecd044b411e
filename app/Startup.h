#pragma once

// Runs the program from the application's initialisation to the end of its
// message loop; the objects of the run are destroyed before it returns.
int RunProgram();
