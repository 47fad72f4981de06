"""The commands (filmstack-sweep, -fit, -fit-joint, -design, -tolerance):
argument parsing, files written, progress on the terminal. Nothing in the
package imports them."""
