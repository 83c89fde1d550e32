import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { Field, FieldDescription, FieldError, Input } from "./field";

describe("field descriptions", () => {
  it("points the control at its own descriptions and errors, keeping the control's own ids", () => {
    const view = (error?: string) => (
      <Field>
        <Input aria-describedby="mine" data-testid="outer" />
        <FieldDescription id="d1">说明</FieldDescription>
        <FieldError id="e1">{error}</FieldError>
        <Field>
          <Input data-testid="inner" />
          <FieldDescription id="d2">内层说明</FieldDescription>
        </Field>
      </Field>
    );
    const { getByTestId, rerender } = render(view("不能为空"));
    expect(getByTestId("outer").getAttribute("aria-describedby")).toBe("mine d1 e1");
    expect(getByTestId("inner").getAttribute("aria-describedby")).toBe("d2");
    // The next pass replaces what it added instead of adding it again.
    rerender(view(undefined));
    expect(getByTestId("outer").getAttribute("aria-describedby")).toBe("mine d1");
  });

  it.each([
    ["one message", [{ message: "必填" }, { message: "必填" }], "必填", 0],
    ["several distinct messages become a list", [{ message: "必填" }, undefined, { message: "太长" }], "必填太长", 2],
    ["no messages show nothing", [undefined, {}], null, 0],
  ])("an error with %s", (_label, errors, text, items) => {
    const { container } = render(<FieldError errors={errors} />);
    const el = container.querySelector('[data-slot="field-error"]');
    expect(el?.textContent ?? null).toBe(text);
    expect(container.querySelectorAll("li").length).toBe(items);
    if (el) expect(el.getAttribute("role")).toBe("alert");
  });
});
