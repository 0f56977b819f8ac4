#pragma once

// "efsproc"
int krv_efuse_process(int argc, char** argv);
