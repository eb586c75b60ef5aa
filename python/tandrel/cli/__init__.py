"""The commands of the command line, one module each; `tandrel.__main__` holds the parser and turns every
problem a user can cause into one line on standard error."""
