# Conveniences over the scripts; the README's commands do not need make.
DIR ?= ./demo-user
.PHONY: run test build fuzz demo
run:
	bash scripts/run.sh $(DIR)
test:
	bash scripts/test.sh
build:
	cmake -S . -B build -DMB_WERROR=ON && cmake --build build -j$$(nproc)
fuzz:
	bash scripts/fuzz.sh 60
demo:
	bash scripts/demo.sh
