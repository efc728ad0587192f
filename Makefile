# The two commands of the README, the installation (as root), and the
# benchmark and fuzz runners.
.PHONY: run test install uninstall bench fuzz deps
run:
	@scripts/run.sh
test:
	@scripts/test.sh
install:
	@scripts/build.sh build
	@scripts/install.sh install build
uninstall:
	@scripts/install.sh uninstall
bench:
	@scripts/bench.sh
fuzz:
	@scripts/fuzz.sh
deps:
	@scripts/deps.sh
