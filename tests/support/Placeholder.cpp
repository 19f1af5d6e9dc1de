// The scenario harness lives beside this file.
